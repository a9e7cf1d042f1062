import { describe, expect, it } from "vitest";
import {
  NEVER_STARTED,
  actionGroupsOf,
  bannerOf,
  groupOfAction,
  mergeNewer,
  platformOf,
  readDisplay,
  reduceStatus,
  roundTextScale,
  runStateDetail,
  worstService,
} from "../src/model";
import type { ServiceStatus, Service } from "../src/types";

export function status(id: string, over: Partial<ServiceStatus> = {}): ServiceStatus {
  return {
    service_id: id,
    generation: 1,
    revision: 1,
    process_status: "running",
    config_matches: true,
    status: "running",
    exit_code: null,
    readiness: null,
    failure: null,
    conflict: null,
    recovery: null,
    ...over,
  };
}
const svc = (id: string): Service => ({ id, project_id: "p", name: id, path: "", command: "", readiness: null });

describe("run state reduction", () => {
  it.each([
    [{ status: "idle" }, NEVER_STARTED],
    [
      { status: "starting", process_status: "adopted" },
      { state: "starting", ownership: "adopted" },
    ],
    [{ status: "starting", process_status: "starting" }, { state: "starting" }],
    [{ status: "running" }, { state: "running", ownership: "spawned" }],
    [{ status: "adopted" }, { state: "running", ownership: "adopted" }],
    [{ status: "stopped" }, { state: "stopped", everStarted: true }],
    [
      { status: "crashed", exit_code: 3 },
      { state: "crashed", exitCode: 3 },
    ],
  ] as const)("%o", (over, expected) => {
    expect(reduceStatus(status("a", over))).toEqual(expected);
  });

  it("details name a never-started service and a crash's exit code only", () => {
    expect(runStateDetail(NEVER_STARTED)).toBe("never started");
    expect(runStateDetail({ state: "stopped", everStarted: true })).toBeNull();
    expect(runStateDetail({ state: "crashed", exitCode: 2 })).toBe("exit 2");
    expect(runStateDetail({ state: "crashed", exitCode: null })).toBeNull();
  });

  it("the worst service is the first of the lowest rank", () => {
    const list = [svc("A"), svc("B"), svc("C")];
    const statuses = {
      A: { state: "running", ownership: "spawned" },
      B: { state: "crashed", exitCode: 1 },
      C: { state: "crashed", exitCode: 2 },
    } as const;
    expect(worstService(list, statuses)?.service.id).toBe("B");
    expect(worstService(list.slice(0, 2), {})?.service.id).toBe("A");
    expect(worstService([], {})).toBeNull();
  });
});

describe("newer-record rule", () => {
  it("keeps the stored record when it is as new or newer, returning the same map", () => {
    const map = { a: status("a", { revision: 9 }) };
    expect(mergeNewer(map, status("a", { revision: 7 }))).toBe(map);
    expect(mergeNewer(map, status("a", { revision: 9 }))).toBe(map);
    const next = mergeNewer(map, status("a", { revision: 10 }));
    expect(next).not.toBe(map);
    expect(next.a.revision).toBe(10);
  });
});

describe("display and project reading", () => {
  it("overlays stored keys on the defaults and passes unknown keys through", () => {
    expect(readDisplay({ text_scale: 1.3, check_view: "grid" })).toEqual({
      text_scale: 1.3,
      flavour: "system",
      language: "en",
      project_view: "tiles",
      editor: "",
      check_view: "grid",
    });
  });

  it.each([
    [1.149999976158142, 1.15],
    [1.2999999523162842, 1.3],
    [1, 1],
    [1.5, 1.5],
    [Number.NaN, 1],
    ["1.5", 1],
  ])("text scale %s reads as %s", (raw, expected) => {
    expect(roundTextScale(raw)).toBe(expected);
  });

  it("action groups put the default group first unless stored", () => {
    const build = { id: "b", name: "Build" };
    expect(actionGroupsOf({ action_groups: [] })).toEqual([{ id: "default", name: "Actions" }]);
    expect(actionGroupsOf({ action_groups: [build] })).toEqual([{ id: "default", name: "Actions" }, build]);
    const stored = [build, { id: "default", name: "Mine" }];
    expect(actionGroupsOf({ action_groups: stored })).toBe(stored);
    expect(groupOfAction({ action_groups: [build] }, { group_id: "gone" })).toBe("default");
    expect(groupOfAction({ action_groups: [build] }, { group_id: "b" })).toBe("b");
  });

  it("banners outside the presets are dusk", () => {
    expect(bannerOf({ banner: "" })).toBe("dusk");
    expect(bannerOf({ banner: "neon" })).toBe("dusk");
    expect(bannerOf({ banner: "moss" })).toBe("moss");
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
  ])("platform of %s is %s", (ua, expected) => {
    expect(platformOf(ua)).toBe(expected);
  });
});
