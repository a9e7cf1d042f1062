/*
 * Turns a named request with JSON arguments into a call of the function that carries it out, and
 * that function's result into the reply. The dispatcher finds the name in a fixed table, bundles
 * application, name, arguments and reply into one object, and runs the row's handler. A handler
 * fetches its managed state and reads its arguments, and stops at the first failure, which has by
 * then been rejected. Quick work answers before the handler returns; for slow work the reply moves
 * into shared storage, so that a worker thread or a runtime callback can finish it.
 */
#include "commands/dispatcher.h"

#include <array>
#include <asio/post.hpp>
#include <thread>
#include <utility>

#include "commands/args.h"
#include "commands/config_commands.h"
#include "commands/detection.h"
#include "commands/editors.h"
#include "commands/folders.h"
#include "commands/logos.h"
#include "commands/service_commands.h"
#include "config/app_config.h"
#include "config/config_owner.h"
#include "config/journal_labels.h"
#include "config/project.h"
#include "config/service.h"
#include "core/utf8.h"
#include "diagnostics/commands.h"
#include "mcp/client_config.h"
#include "mcp/commands.h"
#include "mcp/registry.h"
#include "runtime/actions.h"
#include "runtime/commands.h"
#include "runtime/metrics.h"
#include "runtime/process_manager.h"
#include "runtime/recovery.h"
#include "runtime/runners.h"
#include "runtime/service_logs.h"
#include "runtime/shell.h"
#include "update/updater.h"

namespace harbrine {

namespace {

using commands::Args;
using commands::read_bool_arg;
using commands::read_bytes;
using commands::read_string_arg;
using commands::read_strings;
using commands::read_u16;
using commands::read_u32;
using commands::read_u64;

// One request while it is being answered.
struct Call {
  // A strong reference, so the application stays alive at least as long as the handler runs.
  std::shared_ptr<AppHandle> app;
  std::string name;
  json::Value payload;
  // Handlers that answer later move this out, and must not use it afterwards.
  CommandReply reply;

  // The result refers to this object's name and payload without copying them, so it must not
  // outlive the Call.
  Args args() const { return Args(name, payload); }

  void resolve(const json::Value& value) { reply.resolve(json::write_compact(value)); }
  // The overloads choose the reply's form from the result's type: a Status has no value and
  // answers null, a string is written as a JSON string, and these failures go out as text.
  void done(const Status& status) {
    if (status)
      reply.resolve("null");
    else
      reply.reject_text(status.error());
  }
  void done(const Result<json::Value>& result) {
    if (result)
      resolve(*result);
    else
      reply.reject_text(result.error());
  }
  void done(const Result<std::string>& result) {
    if (result)
      resolve(json::Value(*result));
    else
      reply.reject_text(result.error());
  }
  // A reply already written as JSON text.
  void done_text(Result<std::string> result) {
    // Bypasses resolve(), which would write the text a second time, as a quoted JSON string.
    if (result)
      reply.resolve(std::move(result).value());
    else
      reply.reject_text(result.error());
  }
  // Diagnostics failures are rejected with a JSON value made from the error code, not with a text.
  // The writer is passed in because the result type differs from command to command.
  template <class T>
  void done(const Result<T, DiagnosticsError>& result, json::Value (*write)(const T&)) {
    if (result)
      resolve(write(*result));
    else
      reply.reject(json::write_compact(diagnostics_error_code(result.error())));
  }
  void done(const Result<void, DiagnosticsError>& result) {
    if (result)
      reply.resolve("null");
    else
      reply.reject(json::write_compact(diagnostics_error_code(result.error())));
  }

  // The managed state of type T, or null after rejecting the request.
  template <class T>
  std::shared_ptr<T> state(std::string_view parameter) {
    // After a null return the request has already been rejected, so the caller has to return
    // without answering again, as HARBRINE_STATE does. The parameter name serves only the message.
    std::shared_ptr<T> found = app->try_state<T>();
    if (!found) {
      reply.reject_text("state not managed for field `" + std::string(parameter) +
                        "` on command `" + name + "`");
    }
    return found;
  }
};

// Reads one argument into `var`, or rejects the call and returns.
#define HARBRINE_ARG(var, expr)                                    \
  auto var##_read = (expr);                                        \
  if (!var##_read) return c.reply.reject_text(var##_read.error()); \
  auto var = std::move(var##_read).value()

// Expects a Call named c and a handler that returns void. Like HARBRINE_ARG it expands to several
// statements, so neither can be the body of an if without braces. The shared pointer stays in a
// local, which keeps the state alive until the handler ends.
#define HARBRINE_STATE(var, T, parameter) \
  auto var = c.state<T>(parameter);       \
  if (!var) return

// These small functions give the argument readers one shape, a JSON value in and a Result out,
// from which Args derives the type of the value it returns.
Result<Service> service_arg(const json::Value& v) { return deserialize_service_arg(v); }
Result<std::vector<Service>> services_arg(const json::Value& v) {
  return deserialize_service_list(v);
}
Result<ProjectAction> action_arg(const json::Value& v) { return deserialize_project_action_arg(v); }
Result<AppConfig> config_arg(const json::Value& v) { return read_app_config(v); }
Result<mcp::Grants> grants_arg(const json::Value& v) { return mcp::grants_from_value(v); }

// The client kind: absent and null mean the default client.
Result<mcp::ClientKind> client_of(const Call& c) {
  // Looked up directly instead of through Args, because the pointer itself, null when the member
  // is absent, is what the reader takes. A failure is still wrapped in the same form as other
  // arguments.
  const json::Value* v = c.payload.is_object() ? c.payload.find("client") : nullptr;
  auto r = mcp::deserialize_client_kind(v);
  if (!r) return fail(commands::invalid_args("client", c.name, r.error()));
  return r;
}

// ---- configuration ----

void load_config_cmd(Call& c) { c.done_text(load_config_command(*c.app)); }
void load_config_snapshot_cmd(Call& c) { c.done_text(load_config_snapshot_command(*c.app)); }

void save_config_snapshot_cmd(Call& c) {
  Args a = c.args();
  // The order of the reads decides which failure is reported: with config and storeEpoch both
  // missing, the reply names config.
  HARBRINE_ARG(config, a.required("config", config_arg));
  HARBRINE_ARG(epoch, a.required("storeEpoch", read_string_arg));
  HARBRINE_ARG(revision, a.required("expectedRevision", read_string_arg));
  HARBRINE_ARG(write_id, a.required("uiWriteId", read_string_arg));
  // The braces fill SaveRequest by position. The last three fields are all strings, so swapping
  // two of them would still compile and would compare or echo the wrong text.
  c.done_text(save_config_snapshot_command(
      *c.app, {std::move(config), std::move(epoch), std::move(revision), std::move(write_id)}));
}

void site_capture_surface_cmd(Call& c) {
  auto surface = site_capture_surface_command(*c.app);
  if (!surface) return c.reply.reject_text(surface.error());
  // Two layers are unwrapped: a failed Result rejects the request, an empty optional inside a
  // successful one answers null.
  c.resolve(*surface ? json::Value(**surface) : json::Value());
}

// ---- services, projects and terminals ----

void start_service_cmd(Call& c) {
  // The state is looked up before the arguments are read, so when both are missing the reply
  // speaks of the state.
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(service, c.args().required("service", service_arg));
  c.done(start_service(manager, c.app, service));
}

void stop_service_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("serviceId", read_string_arg));
  c.done(stop_service(manager, c.app, id));
}

// For a body that answers later, from the runtime's own threads: null, or
// the failure's text.
StatusCallback answer_later(Call& c) {
  // The reply moves into shared storage, so copies of the callback all answer the same request.
  // Call this only after the last argument has been read, because a failed read still rejects
  // through c.reply.
  auto reply = std::make_shared<CommandReply>(std::move(c.reply));
  return [reply](Status s) {
    if (s)
      reply->resolve("null");
    else
      reply->reject_text(s.error());
  };
}

void restart_service_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(service, c.args().required("service", service_arg));
  restart_service(manager, c.app, std::move(service), answer_later(c));
}

void restart_services_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(services, c.args().required("services", services_arg));
  restart_services(manager, c.app, std::move(services), answer_later(c));
}

void start_project_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(project, a.required("projectId", read_string_arg));
  HARBRINE_ARG(services, a.required("services", services_arg));
  c.done(start_project(manager, c.app, project, std::move(services)));
}

void stop_project_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(project, a.required("projectId", read_string_arg));
  HARBRINE_ARG(ids, a.required("serviceIds", read_strings));
  c.done(stop_project(manager, c.app, project, ids));
}

void get_statuses_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(get_statuses(*manager));
}

void get_ports_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(get_ports(*manager));
}

void get_metrics_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(get_metrics(*manager));
}

void get_cpu_history_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(get_cpu_history(*manager));
}

void get_service_logs_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("serviceId", read_string_arg));
  c.resolve(get_service_logs(*manager, id));
}

void clear_service_logs_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("serviceId", read_string_arg));
  // No outcome is taken from this call, so an id that belongs to no service is answered with null
  // as well.
  clear_service_logs(*manager, id);
  c.reply.resolve("null");
}

void remove_service_state_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("serviceId", read_string_arg));
  remove_service_state(*manager, id);
  c.reply.resolve("null");
}

void dismiss_service_crash_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("serviceId", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  HARBRINE_ARG(revision, a.required("revision", read_u64));
  // Unwrapped by hand because the value still has to go through to_json; the done() overload that
  // takes a writer is for diagnostics errors only.
  auto status = dismiss_service_crash(*manager, *c.app, id, generation, revision);
  if (!status) return c.reply.reject_text(status.error());
  c.resolve(to_json(*status));
}

void recover_service_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("serviceId", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  // Absent and null both arrive as an empty optional, but a value that is present and not a u64,
  // such as a string, still rejects the call.
  HARBRINE_ARG(issue_revision, a.optional("issueRevision", read_u64));
  HARBRINE_ARG(action, a.required("action", read_string_arg));
  // The handler returns without an answer of its own; the callback resolves or rejects the request
  // when recovery reports its status.
  recover_service(manager, c.app, id, generation, issue_revision, action, answer_later(c));
}

void recovery_save_failed_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("serviceId", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  HARBRINE_ARG(action, a.required("action", read_string_arg));
  recovery_save_failed(*manager, *c.app, id, generation, action);
  c.reply.resolve("null");
}

void run_action_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(action, c.args().required("action", action_arg));
  c.done(run_action(manager, c.app, action));
}

void stop_action_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("actionId", read_string_arg));
  stop_action(manager, id);
  c.reply.resolve("null");
}

void get_action_runs_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(get_action_runs(*manager));
}

void start_runner_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(path, a.required("path", read_string_arg));
  // A runner may be started without a project: leaving this member out or sending null is
  // accepted, unlike for the id and the path.
  HARBRINE_ARG(project, a.optional("projectId", read_string_arg));
  HARBRINE_ARG(n, a.required("n", read_u32));
  c.done(start_runner(manager, id, path, std::move(project), n));
}

void stop_runner_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  stop_runner(*manager, id);
  c.reply.resolve("null");
}

void runner_sessions_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  c.resolve(runner_sessions(*manager));
}

void runner_cwd_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  c.done(runner_cwd(*manager, id));
}

void runner_cd_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  HARBRINE_ARG(path, a.required("path", read_string_arg));
  c.done(runner_cd(*manager, id, generation, path));
}

void terminal_read_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(after, a.required("after", read_u64));
  // Without this member the reader gets an empty optional, not zero, so the two cases stay
  // distinct for it.
  HARBRINE_ARG(lines, a.optional("lines", read_u64));
  c.resolve(terminal_read(*manager, id, after, lines));
}

void terminal_write_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  // The input is a JSON array with one number per byte: [104, 105] is the text hi. A single 256 in
  // it rejects the whole call, and nothing is written.
  HARBRINE_ARG(bytes, a.required("bytes", read_bytes));
  c.done(terminal_write(*manager, id, generation, bytes));
}

void terminal_resize_cmd(Call& c) {
  HARBRINE_STATE(manager, ProcessManager, "manager");
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(generation, a.required("generation", read_u64));
  // Both sizes must fit 16 bits: 65535 is accepted, while 65536 or -1 is rejected before the
  // terminal is touched.
  HARBRINE_ARG(cols, a.required("cols", read_u16));
  HARBRINE_ARG(rows, a.required("rows", read_u16));
  c.done(terminal_resize(*manager, id, generation, cols, rows));
}

// ---- folders, editors, detection and logos ----

// Runs `work` on the blocking pool (a thread of its own when there is none),
// never on the main thread.
void run_blocking(Call& c, std::function<void()> work) {
  // Nothing waits for the work, and the Call is gone once the handler returns, so the work has to
  // own what it uses. The closures passed here capture shared pointers and values, not the Call.
  // Replies are held through shared pointers, which keeps the closures copyable as std::function
  // requires.
  auto manager = c.app->try_state<ProcessManager>();
  if (manager && manager->blocking_pool()) {
    asio::post(*manager->blocking_pool(), std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

// A trimmed path argument as the folder commands use it.
std::string folder_path(std::string_view text) {
  // Invalid UTF-8 is replaced first, so the trim works on well-formed text. Callers expand the
  // tilde after this, when it stands at the front: " ~/src" has become "~/src".
  return std::string(trim_unicode_white_space(lossy_utf8(text)));
}

// Folder failures are rejected as a JSON value, not as text, so the page can tell their kinds
// apart by structure.
void reject_folder_error(CommandReply& reply, const FolderError& error) {
  reply.reject(json::write_compact(folder_error_to_value(error)));
}

void read_folder_cmd(Call& c) {
  HARBRINE_ARG(path, c.args().required("path", read_string_arg));
  auto reply = std::make_shared<CommandReply>(std::move(c.reply));
  // The path is cleaned and its tilde expanded while the closure is built, on the calling thread;
  // only the listing and the writing of its reply run as blocking work.
  run_blocking(c, [reply, folder = expand_tilde(folder_path(path))] {
    auto entries = list_folder_entries(folder);
    if (!entries) return reject_folder_error(*reply, entries.error());
    reply->resolve(json::write_compact(folder_entries_to_value(*entries)));
  });
}

void search_folders_cmd(Call& c) {
  HARBRINE_STATE(search, FolderSearch, "search");
  Args a = c.args();
  HARBRINE_ARG(root, a.required("root", read_string_arg));
  HARBRINE_ARG(query, a.required("query", read_string_arg));
  // Held by its own shared pointer, so the counter outlives the search state if that goes away
  // while a search is still running.
  std::shared_ptr<std::atomic<uint64_t>> counter = search->search_generation;
  // fetch_add returns the old value, so one is added to get this search's number: with the counter
  // at 4 this search is 5. A later request raises the shared counter, which makes an older
  // search's number differ from it. The step comes after the arguments are read, so a malformed
  // request does not overtake a running search.
  uint64_t generation = counter->fetch_add(1) + 1;
  auto reply = std::make_shared<CommandReply>(std::move(c.reply));
  run_blocking(c, [reply, counter, generation, root = std::move(root), query = std::move(query)] {
    // The root is passed as received, together with the function that expands a tilde, instead of
    // being cleaned by folder_path() first as in the other folder commands.
    auto result = search_folder_tree(root, query, *counter, generation, &expand_tilde);
    if (!result) return reject_folder_error(*reply, result.error());
    reply->resolve(json::write_compact(folder_search_result_to_value(*result)));
  });
}

void folder_exists_cmd(Call& c) {
  HARBRINE_ARG(path, c.args().required("path", read_string_arg));
  // Checked on the calling thread, unlike the listing. A path that is not a folder answers false
  // and is not a failure.
  c.resolve(json::Value(is_folder(expand_tilde(folder_path(path)))));
}

// Runs `work` on the blocking pool and answers with its value or its error.
void answer_blocking(Call& c, std::function<Result<json::Value>()> work) {
  // Both the work and the writing of its value to text happen off the calling thread. A failure
  // goes out as text, unlike the folder commands' JSON errors.
  auto reply = std::make_shared<CommandReply>(std::move(c.reply));
  run_blocking(c, [reply, work = std::move(work)] {
    Result<json::Value> value = work();
    if (value)
      reply->resolve(json::write_compact(*value));
    else
      reply->reject_text(value.error());
  });
}

// T is deduced from the result and from the writer, so pairing a result with the writer of another
// type does not compile. The writer is called only for a successful result.
template <class T>
Result<json::Value> as_value(const Result<T>& result, json::Value (*write)(const T&)) {
  if (!result) return fail(result.error());
  return write(*result);
}

// Detection reads folders that someone else may have filled (a slow disk, a
// network mount, a page that asks for every service at once): off the main
// thread.
void detect_command_cmd(Call& c) {
  HARBRINE_ARG(path, c.args().required("path", read_string_arg));
  // The path goes in as received: it is neither trimmed nor tilde-expanded, unlike in read_folder
  // and folder_exists.
  answer_blocking(c, [path] { return as_value(detect_command(path), command_detection_to_value); });
}

void scan_services_cmd(Call& c) {
  HARBRINE_ARG(path, c.args().required("path", read_string_arg));
  answer_blocking(c,
                  [path] { return as_value(scan_services(path), service_suggestions_to_value); });
}

void detect_frameworks_cmd(Call& c) {
  HARBRINE_ARG(paths, c.args().required("paths", read_strings));
  // A path that is no folder, or whose detection fails, is only missing from the object, so the
  // request still resolves.
  answer_blocking(c, [paths] { return Result<json::Value>(detect_frameworks(paths)); });
}

// Answered once the file manager has answered (or its stand-in started),
// which may take seconds: off the main thread.
void show_in_finder_cmd(Call& c) {
  HARBRINE_ARG(path, c.args().required("path", read_string_arg));
  // run_blocking() needs nothing from c but its application, so the reply may be moved out while
  // the capture list is built. The captured application pointer keeps it alive until the file
  // manager call is over.
  run_blocking(c, [answer = answer_later(c), app = c.app, path = std::move(path)] {
    answer(show_in_finder(*app, path));
  });
}

// The look-up waits for the login shell (up to its limit): off the main
// thread, answered when the editor has been started.
void open_in_editor_cmd(Call& c) {
  Args a = c.args();
  HARBRINE_ARG(path, a.required("path", read_string_arg));
  HARBRINE_ARG(editor, a.required("editor", read_string_arg));
  // Both texts are moved into the closure, since the locals end with this handler and the look-up
  // may still be running.
  run_blocking(c, [answer = answer_later(c), path = std::move(path), editor = std::move(editor)] {
    answer(open_in_editor(path, editor));
  });
}

void installed_editors_cmd(Call& c) {
  auto reply = std::make_shared<CommandReply>(std::move(c.reply));
  run_blocking(c, [reply] {
    reply->resolve(json::write_compact(installed_editors_to_value(list_installed_editors())));
  });
}

void store_project_logo_cmd(Call& c) {
  Args a = c.args();
  HARBRINE_ARG(project, a.required("projectId", read_string_arg));
  HARBRINE_ARG(source, a.required("sourcePath", read_string_arg));
  c.done(store_project_logo(*c.app, project, source));
}

void read_project_logo_cmd(Call& c) {
  HARBRINE_ARG(name, c.args().required("fileName", read_string_arg));
  auto url = read_project_logo(*c.app, name);
  if (!url) return c.reply.reject_text(url.error());
  // As with the capture surface, a successful read without a result answers null, and only a
  // failed one rejects.
  c.resolve(*url ? json::Value(**url) : json::Value());
}

// ---- diagnostics ----

void diagnostics_status_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  c.resolve(status_to_value(diagnostics_status_reply(*d)));
}

void diagnostics_set_enabled_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  HARBRINE_ARG(enabled, c.args().required("enabled", read_bool_arg));
  c.done(diagnostics_set_enabled(*d, enabled));
}

void diagnostics_clear_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  c.done(diagnostics_clear(*d));
}

void diagnostics_scopes_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  // Without a readable configuration every label is null.
  std::optional<ScopeNames> names;
  if (auto owner = c.app->try_state<ConfigOwner>()) {
    ConfigSnapshot snapshot = config_snapshot(*owner);
    if (snapshot.config) names = scope_names(*snapshot.config);
  }
  // The pointer refers to a local, so it is good only for the length of this call. Null stands for
  // a missing configuration, which is not an error here.
  c.done(diagnostics_scopes(*d, names ? &*names : nullptr), &scope_entries_to_value);
}

// Counted on the compact form, so spaces in the text as sent do not matter: 2048 bytes pass, 2049
// are too large.
constexpr size_t kMaxSelectionBytes = 2048;

void diagnostics_prepare_snapshot_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  // Taken raw, because a bad selection has its own diagnostics error codes instead of the argument
  // text. Only an absent member gives the usual missing key failure; a null goes on to
  // selection_from_value().
  HARBRINE_ARG(selection, c.args().present("selection"));
  // Bounded before it is read, so a huge selection costs nothing more.
  if (json::write_compact(*selection).size() > kMaxSelectionBytes) {
    // The error is wrapped in a Result without a value so that it leaves in the same JSON form as
    // errors from the diagnostics functions.
    return c.done(Result<void, DiagnosticsError>(make_err(DiagnosticsError::TooLarge)));
  }
  auto read = selection_from_value(*selection);
  if (!read) {
    return c.done(Result<void, DiagnosticsError>(make_err(DiagnosticsError::InvalidSelection)));
  }
  c.done(diagnostics_prepare_snapshot(*d, std::move(read).value()), &prepared_snapshot_to_value);
}

void diagnostics_read_snapshot_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  c.done(diagnostics_read_snapshot(*d, std::move(id)), &prepared_snapshot_to_value);
}

void diagnostics_discard_snapshot_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  c.done(diagnostics_discard_snapshot(*d, std::move(id)));
}

void diagnostics_frontend_event_cmd(Call& c) {
  HARBRINE_STATE(d, Diagnostics, "d");
  HARBRINE_ARG(input, c.args().required("input", read_string_arg));
  c.done(diagnostics_frontend_event(*d, input));
}

// ---- MCP ----

void mcp_state_cmd(Call& c) { c.resolve(mcp::mcp_state(*c.app)); }

void mcp_enable_cmd(Call& c) {
  HARBRINE_ARG(enabled, c.args().required("enabled", read_bool_arg));
  c.done(mcp::mcp_enable(*c.app, enabled));
}

void mcp_pair_cmd(Call& c) {
  Args a = c.args();
  HARBRINE_ARG(label, a.required("label", read_string_arg));
  HARBRINE_ARG(grants, a.required("grants", grants_arg));
  c.done(mcp::mcp_pair(*c.app, label, grants));
}

void mcp_edit_cmd(Call& c) {
  Args a = c.args();
  HARBRINE_ARG(id, a.required("id", read_string_arg));
  HARBRINE_ARG(grants, a.required("grants", grants_arg));
  c.done(mcp::mcp_edit(*c.app, id, grants));
}

void mcp_revoke_cmd(Call& c) {
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  c.done(mcp::mcp_revoke(*c.app, id));
}

void mcp_configuration_cmd(Call& c) {
  HARBRINE_ARG(id, c.args().required("id", read_string_arg));
  // client_of() returns a Result like the other readers, so an unknown client rejects the call
  // here, while leaving the member out does not.
  HARBRINE_ARG(client, client_of(c));
  c.done(mcp::mcp_configuration(*c.app, id, client));
}

void mcp_local_configuration_cmd(Call& c) {
  HARBRINE_ARG(client, client_of(c));
  c.done(mcp::mcp_local_configuration(*c.app, client));
}

// ---- updates ----

void update_state_cmd(Call& c) {
  HARBRINE_STATE(updater, Updater, "updater");
  c.resolve(updater->update_state());
}

void check_for_update_cmd(Call& c) {
  HARBRINE_STATE(updater, Updater, "updater");
  c.done(updater->start_update_check(c.app, UpdateCheckOrigin::Manual));
}

void install_update_cmd(Call& c) {
  HARBRINE_STATE(updater, Updater, "updater");
  c.done(updater->install_update(c.app));
}

void restart_for_update_cmd(Call& c) {
  HARBRINE_STATE(updater, Updater, "updater");
  c.done(updater->restart_for_update(c.app));
}

Result<FinishMode> finish_mode_arg(const json::Value& v) { return read_finish_mode(v); }
Result<UpdateBlocker> blocker_arg(const json::Value& v) { return read_update_blocker(v); }

void finish_update_cmd(Call& c) {
  Args a = c.args();
  HARBRINE_ARG(attempt, a.required("attemptId", read_string_arg));
  HARBRINE_ARG(mode, a.required("mode", finish_mode_arg));
  HARBRINE_ARG(reason, a.optional("reason", blocker_arg));
  // Here the arguments come before the state, so a malformed request is rejected for its argument
  // even when no updater is managed.
  HARBRINE_STATE(updater, Updater, "updater");
  c.done(updater->finish_pending_update(c.app, attempt, mode, reason));
}

#undef HARBRINE_ARG
#undef HARBRINE_STATE

// A table row. The function is a plain pointer and the name a view of a string literal, so the
// table can be built at compile time and its names stay valid for the whole run.
struct Command {
  std::string_view name;
  void (*run)(Call&);
};

// A handler can be reached only through its row here. The array's size follows from the number of
// rows, and their order has no effect on the look-up, since no name appears twice.
constexpr std::array kCommands = {
    Command{"load_config", load_config_cmd},
    Command{"load_config_snapshot", load_config_snapshot_cmd},
    Command{"save_config_snapshot", save_config_snapshot_cmd},
    Command{"site_capture_surface", site_capture_surface_cmd},
    Command{"start_service", start_service_cmd},
    Command{"stop_service", stop_service_cmd},
    Command{"restart_service", restart_service_cmd},
    Command{"restart_services", restart_services_cmd},
    Command{"start_project", start_project_cmd},
    Command{"stop_project", stop_project_cmd},
    Command{"get_statuses", get_statuses_cmd},
    Command{"get_ports", get_ports_cmd},
    Command{"get_metrics", get_metrics_cmd},
    Command{"get_cpu_history", get_cpu_history_cmd},
    Command{"get_service_logs", get_service_logs_cmd},
    Command{"clear_service_logs", clear_service_logs_cmd},
    Command{"remove_service_state", remove_service_state_cmd},
    Command{"dismiss_service_crash", dismiss_service_crash_cmd},
    Command{"recover_service", recover_service_cmd},
    Command{"recovery_save_failed", recovery_save_failed_cmd},
    Command{"scan_services", scan_services_cmd},
    Command{"detect_command", detect_command_cmd},
    Command{"detect_frameworks", detect_frameworks_cmd},
    Command{"run_action", run_action_cmd},
    Command{"stop_action", stop_action_cmd},
    Command{"get_action_runs", get_action_runs_cmd},
    Command{"start_runner", start_runner_cmd},
    Command{"stop_runner", stop_runner_cmd},
    Command{"runner_sessions", runner_sessions_cmd},
    Command{"runner_cwd", runner_cwd_cmd},
    Command{"runner_cd", runner_cd_cmd},
    Command{"terminal_read", terminal_read_cmd},
    Command{"terminal_write", terminal_write_cmd},
    Command{"terminal_resize", terminal_resize_cmd},
    Command{"read_folder", read_folder_cmd},
    Command{"search_folders", search_folders_cmd},
    Command{"folder_exists", folder_exists_cmd},
    Command{"show_in_finder", show_in_finder_cmd},
    Command{"open_in_editor", open_in_editor_cmd},
    Command{"installed_editors", installed_editors_cmd},
    Command{"store_project_logo", store_project_logo_cmd},
    Command{"read_project_logo", read_project_logo_cmd},
    Command{"diagnostics_status", diagnostics_status_cmd},
    Command{"diagnostics_set_enabled", diagnostics_set_enabled_cmd},
    Command{"diagnostics_clear", diagnostics_clear_cmd},
    Command{"diagnostics_scopes", diagnostics_scopes_cmd},
    Command{"diagnostics_prepare_snapshot", diagnostics_prepare_snapshot_cmd},
    Command{"diagnostics_read_snapshot", diagnostics_read_snapshot_cmd},
    Command{"diagnostics_discard_snapshot", diagnostics_discard_snapshot_cmd},
    Command{"diagnostics_frontend_event", diagnostics_frontend_event_cmd},
    Command{"mcp_state", mcp_state_cmd},
    Command{"mcp_enable", mcp_enable_cmd},
    Command{"mcp_pair", mcp_pair_cmd},
    Command{"mcp_edit", mcp_edit_cmd},
    Command{"mcp_revoke", mcp_revoke_cmd},
    Command{"mcp_configuration", mcp_configuration_cmd},
    Command{"mcp_local_configuration", mcp_local_configuration_cmd},
    Command{"update_state", update_state_cmd},
    Command{"check_for_update", check_for_update_cmd},
    Command{"install_update", install_update_cmd},
    Command{"restart_for_update", restart_for_update_cmd},
    Command{"finish_update", finish_update_cmd},
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(kCommands.size() == 62);

// Derived from the table at compile time, so the list of names cannot drift from the commands that
// can be run. It has static storage, which keeps the span from command_names() valid after the
// call.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// An exact, case-sensitive match by walking the rows. The result points into the static table and
// is null for an unknown name.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

CommandDispatcher make_command_dispatcher(std::shared_ptr<AppHandle> handle) {
  // Weak: the application keeps its dispatcher.
  return [weak = std::weak_ptr<AppHandle>(handle)](std::string name, json::Value args,
                                                   CommandReply reply) {
    // Looked up before the application is, so an unknown name gets its own error even when the
    // application is already gone.
    const Command* command = find_command(name);
    if (!command) return reply.reject_text(command_not_found(name));
    // From here a strong reference is held and then moved into the Call, so the application cannot
    // disappear halfway through the handler.
    std::shared_ptr<AppHandle> app = weak.lock();
    if (!app) return;  // the reply rejects as dropped
    // Moving the name is fine at this point: the row that was found belongs to the table and does
    // not refer to it.
    Call call{std::move(app), std::move(name), std::move(args), std::move(reply)};
    // The Call ends when this function returns. A handler that answers later has moved the reply
    // out by then, so its request stays open.
    command->run(call);
  };
}

std::span<const std::string_view> command_names() { return kNames; }

}  // namespace harbrine
