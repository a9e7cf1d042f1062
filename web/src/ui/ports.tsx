// Listening ports: which are web ports, the address copied or opened for each,
// and the row of ports a card shows.
import { useEffect, useRef, useState } from "react";
import { openUrl } from "../bridge";
import type { PortRecord } from "../types";
import { looks } from "./controls";

/** Database, broker and mail ports: never opened in a browser; copied with their scheme, if any. */
export const KNOWN_PORT_SCHEMES: ReadonlyMap<number, string | null> = new Map([
  [5432, "postgresql"],
  [5433, "postgresql"],
  [3306, "mysql"],
  [27017, "mongodb"],
  [27018, "mongodb"],
  [27019, "mongodb"],
  [6379, "redis"],
  [6380, "redis"],
  [5672, "amqp"],
  [1433, "sqlserver"],
  [9092, null],
  [11211, null],
  [2181, null],
  [25, null],
  [465, null],
  [587, null],
  [1025, null],
]);

export const isWebPort = (port: number) => !KNOWN_PORT_SCHEMES.has(port);

export const firstWebPort = (records: PortRecord[] | null | undefined): PortRecord | null =>
  records?.find((r) => isWebPort(r.port)) ?? null;

const hostPort = (r: PortRecord) => `${r.host.includes(":") ? `[${r.host}]` : r.host}:${r.port}`;

export const httpAddress = (r: PortRecord) => `http://${hostPort(r)}`;

export function copyAddress(r: PortRecord): string {
  if (isWebPort(r.port)) return httpAddress(r);
  const scheme = KNOWN_PORT_SCHEMES.get(r.port);
  return scheme ? `${scheme}://${hostPort(r)}` : hostPort(r);
}

/** Opens a web address; a refusal only goes to the console. */
export const openAddress = (url: string) => void openUrl(url).catch((e) => console.error("open:", e));

export function PortList({ records }: { records: PortRecord[] }) {
  const [copied, setCopied] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  if (records.length === 0) return null;
  const copy = (r: PortRecord) => {
    // The write starts inside the click: the clipboard takes no write after an await.
    navigator.clipboard.writeText(copyAddress(r)).then(
      () => {
        setCopied(r.port);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(null), 1000);
      },
      (e) => console.error("copy:", e),
    );
  };
  return (
    <div data-ports="" className="flex flex-wrap items-center gap-x-3 gap-y-1">
      {records.map((r) => (
        <span key={`${r.host}|${r.port}`} className="inline-flex items-center gap-1">
          <span className="select-text tabular-nums text-label text-fg">{r.port}</span>
          <button
            type="button"
            className={looks.quiet("raised")}
            aria-label={`Copy ${copyAddress(r)}`}
            onClick={() => copy(r)}
          >
            {copied === r.port ? "Copied" : "Copy"}
          </button>
          {isWebPort(r.port) && (
            <button
              type="button"
              className={looks.quiet("raised")}
              aria-label={`Open ${httpAddress(r)}`}
              onClick={() => openAddress(httpAddress(r))}
            >
              Open
            </button>
          )}
        </span>
      ))}
    </div>
  );
}
