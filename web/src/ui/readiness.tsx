// What a starting service waiting for its web server shows: the last probe's
// finding, how long it has waited (counted on locally between views) and the URL.
import { useEffect, useState } from "react";
import { actions, useApp } from "../store";
import type { ReadinessState } from "../types";
import { looks } from "./controls";

export const READINESS_TEXTS: Record<string, string> = {
  pending: "Waiting for web server",
  "no-listener": "Waiting for a listener owned by this service",
  "unattributed-listener": "Waiting for a listener owned by this service",
  "port-probe-unavailable": "Listener observation unavailable; waiting",
  "connection-failed": "Waiting for an HTTP response",
  timeout: "HTTP request timed out; waiting",
  "http-status": "HTTP {http_status}; waiting for a successful response",
  ready: "Web server ready",
};

/** The sentence of a probe's finding; an unknown finding shows as it came. */
export function readinessText(r: Pick<ReadinessState, "last_result" | "http_status">): string {
  const text = Object.hasOwn(READINESS_TEXTS, r.last_result) ? READINESS_TEXTS[r.last_result] : r.last_result;
  return text.replace("{http_status}", String(r.http_status ?? ""));
}

/** The wait so far: the core's figure, plus the local time since that view arrived. */
export function elapsedMs(
  elapsed: number,
  anchor: { revision: number; at: number },
  revision: number,
  now: number,
): number {
  return elapsed + (anchor.revision === revision ? Math.max(0, now - anchor.at) : 0);
}

export function ReadinessStrip({ serviceId }: { serviceId: string }) {
  const view = useApp((s) => s.runtimeViews[serviceId]);
  const revision = view?.revision ?? 0;
  const kind = view?.readiness?.kind;
  const [anchor, setAnchor] = useState(() => ({ revision, at: Date.now() }));
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const at = Date.now();
    // The local clock of a wait starts when its revision is shown, which only an effect sees.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setAnchor({ revision, at });
    setNow(at);
    if (kind !== "waiting") return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [revision, kind]);
  const readiness = view?.readiness;
  if (!readiness || readiness.kind !== "waiting" || view.status !== "starting") return null;
  const seconds = Math.floor(elapsedMs(readiness.elapsed_ms, anchor, revision, now) / 1000);
  return (
    <div data-readiness-detail="" className="flex items-center gap-3 rounded-box border border-edge bg-panel px-3 py-2">
      <div className="min-w-0 flex-1">
        {readiness.slow && <p className="text-body text-fg">{`Still waiting for web server · ${seconds}s`}</p>}
        <p className={readiness.slow ? "text-label text-fg-secondary" : "text-body text-fg"}>
          {readinessText(readiness)}
        </p>
        <p className="truncate font-mono text-label text-fg-dim">{readiness.url}</p>
      </div>
      <button type="button" className={looks.secondary("raised")} onClick={() => actions.openLogTab(serviceId)}>
        View logs
      </button>
    </div>
  );
}
