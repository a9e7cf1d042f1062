/*
 * Checks a group id and then hands its negative to kill, which is how kill addresses a group: 4321
 * becomes kill(-4321, sig).
 */
#include "runtime/group_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/os_error.h"

namespace harbrine {

namespace {

Status refuse(std::string text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return fail(std::move(text));
}

}  // namespace

Status signal_group(int32_t pgid, int sig, KillCall call) {
  // Negative ids are caught too: negated, -500 would address the single process 500.
  if (pgid <= 1) {
    return refuse("refusing to signal process group " + std::to_string(pgid) +
                  ": not a group of ours");
  }
  if (pgid == ::getpgrp()) {
    return refuse("refusing to signal process group " + std::to_string(pgid) +
                  ": it is the manager's own");
  }
  if (call(-pgid, sig) != 0) return fail(last_os_error());
  return {};
}

}  // namespace harbrine
