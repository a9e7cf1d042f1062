// The update slot of the title bar, and the wording of every update state that
// it and the Settings dialog share.
import { useId, useLayoutEffect, useState } from "react";
import { actions, app, useApp } from "../store";
import type { UpdateStatus } from "../types";
import { finishGuard, restartImpactText } from "../update";
import { looks } from "../ui/controls";
import { Icon, ProgressRing } from "../ui/icons";

export type UpdateAction = "check" | "download" | "finish" | null;
export type UpdateLabels = { status: string; label: string; action: UpdateAction };

const ERROR_SENTENCES: Record<string, string> = {
  check: "Couldn’t check for updates.",
  download: "Couldn’t download the update.",
  verify: "Couldn’t verify the update. Download it again.",
  install: "Couldn’t install the update.",
  restart: "Couldn’t restart Harbrine.",
  "config-save": "Couldn’t save changes. Retry saving before restarting.",
};
export const COMMAND_ERROR = "Couldn’t complete the request. Try again.";
export const FINISH_BLOCKED = "Finish editing before restarting.";

const withVersion = (text: string, version: string | null | undefined) => (version ? `${text} · ${version}` : text);

export function updateLabels(u: UpdateStatus): UpdateLabels {
  const busy = (status: string): UpdateLabels => ({ status, label: "", action: null });
  switch (u.kind) {
    case "idle":
      return { status: "Check for updates", label: "Check for updates", action: "check" };
    case "up-to-date":
      return { status: "Up to date", label: "Check for updates", action: "check" };
    case "checking":
      return busy("Checking for updates…");
    case "available":
      return { status: withVersion("Update available", u.version), label: "Update", action: "download" };
    case "downloading":
      return busy(typeof u.percent === "number" ? `Downloading update… · ${u.percent}%` : "Downloading update…");
    case "verifying":
      return busy("Verifying update…");
    case "installing":
      return busy("Installing update…");
    case "restarting":
      return busy("Restarting Harbrine…");
    case "ready":
      return {
        status: u.blocked_by?.includes("config-save")
          ? "Changes must be saved before restarting. Restart to update retries saving."
          : withVersion("Ready to update", u.version),
        label: "Restart to update",
        action: "finish",
      };
    case "error": {
      const retry = u.retry === "check" || u.retry === "download" ? u.retry : "finish";
      const label = { check: "Retry check", download: "Retry update", finish: "Retry finish" }[retry];
      return { status: ERROR_SENTENCES[u.stage ?? ""] ?? COMMAND_ERROR, label, action: retry };
    }
  }
}

/** The status up to its first " · ". */
export const shortStatus = (status: string) => status.split(" · ")[0];

/**
 * Whether the finish guard gives a reason, followed while `active`: open
 * dialogs and their fields, pending operations and the window's visibility.
 */
export function useFinishBlocked(active: boolean, ignoreSettings = false): boolean {
  const [blocked, setBlocked] = useState(false);
  useLayoutEffect(() => {
    if (!active) return;
    const check = () => setBlocked(finishGuard(app.get(), app.queue, { ignoreSettings }).reason !== null);
    check();
    const observer = new MutationObserver(check);
    observer.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["role", "aria-labelledby", "data-mcp-editing"],
    });
    const unsubscribe = app.store.subscribe(check);
    document.addEventListener("visibilitychange", check);
    return () => {
      observer.disconnect();
      unsubscribe();
      document.removeEventListener("visibilitychange", check);
    };
  }, [active, ignoreSettings]);
  return active && blocked;
}

export function runUpdateAction(action: UpdateAction): void {
  if (action === "check") void actions.checkForUpdate();
  else if (action === "download") void actions.installUpdate();
  else if (action === "finish") actions.restartForUpdate();
}

const slotHidden = (u: UpdateStatus) =>
  u.kind === "idle" || u.kind === "checking" || u.kind === "up-to-date" || (u.kind === "error" && u.retry === "check");

export function UpdateSlot() {
  const update = useApp((s) => s.update);
  const impact = useApp(restartImpactText);
  const labels = updateLabels(update);
  const blocked = useFinishBlocked(labels.action === "finish");
  const detailsId = useId();
  if (slotHidden(update)) return null;

  const short = shortStatus(labels.status);
  const percent = update.kind === "downloading" && typeof update.percent === "number" ? update.percent : null;
  const tip = update.version ? `Update to ${update.version}` : "Update";
  let main;
  if (update.kind === "available") {
    main = (
      <button
        type="button"
        className="update-square"
        data-kind="update"
        data-update-square=""
        data-effect="changes something here"
        title={tip}
        aria-label={tip}
        aria-describedby={detailsId}
        onClick={() => void actions.installUpdate()}
      >
        <Icon name="download" />
      </button>
    );
  } else if (labels.action === null) {
    main = (
      <div
        className="update-square"
        data-update-square=""
        tabIndex={0}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-label={short}
        aria-describedby={detailsId}
      >
        <ProgressRing percent={percent} />
      </div>
    );
  } else {
    const finish = labels.action === "finish";
    main = (
      <button
        type="button"
        className={looks.barAccent()}
        data-update-word=""
        data-kind="update"
        data-effect="changes something here"
        disabled={blocked}
        aria-describedby={detailsId}
        onClick={() => runUpdateAction(labels.action)}
      >
        <Icon name={finish ? "restart" : "download"} />
        <span>{labels.label}</span>
      </button>
    );
  }

  const heading = update.kind === "available" ? tip : labels.status;
  const finishes = update.kind === "ready" || (update.kind === "error" && update.retry === "finish");
  const detail =
    update.kind === "available"
      ? `Downloads, saves changes, and restarts Harbrine. ${impact}`
      : finishes
        ? impact
        : labels.status;

  return (
    <div className="updater-slot flex items-center gap-1.5" data-updater-slot="">
      {main}
      {percent !== null && (
        <span aria-hidden="true" className="text-label tabular-nums text-fg-secondary">{`${percent}%`}</span>
      )}
      <span className="sr-only" role="status">
        {short}
      </span>
      <div id={detailsId} className="update-details" role="tooltip">
        <p className="text-body font-semibold text-fg">{heading}</p>
        {detail !== heading && <p className="mt-1 text-label text-fg-secondary">{detail}</p>}
        {blocked && <p className="mt-1 text-label text-fg">{FINISH_BLOCKED}</p>}
      </div>
    </div>
  );
}
