export function AppRoot() {
  return <div className="h-full bg-shell text-fg font-mono p-3 text-body rounded-box">Harbrine</div>;
}
