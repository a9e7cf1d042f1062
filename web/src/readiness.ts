// The readiness URL rule: a local plain-HTTP address with an explicit port,
// the same rule the runtime applies before it probes.
import type { Readiness } from "./types";

export const READINESS_PROBLEM = "Use a local HTTP URL with an explicit port, without credentials, query or fragment.";
const LOCAL_HTTP = /^http:\/\/(?:localhost|127\.0\.0\.1|\[::1\]):([0-9]+)(\/[^\\]*)?$/;

export function readinessProblem(readiness: Readiness | undefined): string | null {
  if (!readiness) return null;
  const { mode, url } = readiness;
  if (mode !== "http" || /[?#@]/.test(url) || url !== url.trim()) return READINESS_PROBLEM;
  const m = LOCAL_HTTP.exec(url);
  if (!m) return READINESS_PROBLEM;
  const port = Number(m[1]);
  if (port < 1 || port > 65535) return READINESS_PROBLEM;
  try {
    new URL(url);
  } catch {
    return READINESS_PROBLEM;
  }
  return null;
}
