// Revealing a path on a private session bus of the test's own, against a
// stand-in file manager that shows items, refuses, or never answers, and
// without one, where the folder opens in the default handler (a stub named
// by a private mimeapps.list). The answer must say what happened: a refusal
// that could never reach the page is the fault this guards.
#include "shell/gtk/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/gtk/gobject_ptr.h"
#include "support/support.h"

namespace harbrine::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// GDBus checks incoming calls against this description, so on_call may unpack its parameters as an
// array of strings and one string without testing their type.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager on its own connection and thread: it shows what it is
// asked to (noting the URIs), refuses, or keeps the call unanswered.
class StandInFileManager {
 public:
  enum class Mode { Shows, Refuses, NeverAnswers };

  // Returns once serve has reported whether it owns the name, so a reveal made after construction
  // cannot overtake the registration. The thread is started in the body, not the initializer list,
  // because serve uses members declared after thread_, such as stopping_ and shown_.
  StandInFileManager(const std::string& address, Mode mode) : mode_(mode) {
    std::promise<bool> ready;
    std::future<bool> owned = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    EXPECT_TRUE(owned.get()) << "the stand-in could not own its name";
  }
  ~StandInFileManager() {
    g_main_context_invoke(context_, &StandInFileManager::stop, this);
    thread_.join();
    g_main_context_unref(context_);
  }

  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    // GDBus delivers method calls to the context that is the thread default at registration.
    // Without this push they would go to the global default context, which the loop below does not
    // turn.
    g_main_context_push_thread_default(context_);
    GObjectPtr<GDBusConnection> bus =
        GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{&StandInFileManager::on_call, nullptr, nullptr, {}};
    bool ok = bus && g_dbus_connection_register_object(bus.get(), "/org/freedesktop/FileManager1",
                                                       node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr) != 0;
    // The name is asked for after the object is registered, so a caller that finds the name also
    // finds the object. A failed step leaves reply null and answer 0.
    GVariant* reply =
        ok ? g_dbus_connection_call_sync(
                 bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
           : nullptr;
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    g_dbus_node_info_unref(node);
    // Runs on failure too, with false, or the constructor would wait for ever.
    ready.set_value(answer == 1);  // the primary owner
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    // NeverAnswers keeps its call to the end; answering it here gives up the invocation, and the
    // flush sends what is queued before the connection is dropped.
    if (pending_)
      g_dbus_method_invocation_return_dbus_error(pending_, "org.freedesktop.DBus.Error.Failed",
                                                 "gone");
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StandInFileManager*>(self_ptr);
    switch (self->mode_) {
      case Mode::Shows: {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // The as part yields an iterator that must be freed, while &s lends pointers into
        // parameters; shown_ takes its own copies.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        // shown() reads from the test's thread. The URIs are noted before the reply is sent, so
        // once the reveal has its answer they can be read.
        std::lock_guard lock(self->mutex_);
        while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
        g_variant_iter_free(uris);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        break;
      }
      case Mode::Refuses:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "that folder is not shown here");
        break;
      case Mode::NeverAnswers:
        self->pending_ = invocation;
        break;
    }
  }

  static gboolean stop(gpointer self_ptr) {
    static_cast<StandInFileManager*>(self_ptr)->stopping_ = true;
    return G_SOURCE_REMOVE;
  }

  const Mode mode_;
  GMainContext* context_ = g_main_context_new();
  std::thread thread_;
  bool stopping_ = false;  // only on the stand-in's thread
  GDBusMethodInvocation* pending_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

// Each test gets a bus, data and configuration folders of its own. Members are destroyed in
// reverse order: the bus address leaves the environment before the daemon's Child goes, and tmp_,
// from which the folder variables are built, goes last.
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus allows everything and starts nothing: no file manager of the
    // machine can be activated onto it.
    write_file(tmp_ / "bus.conf",
               "<busconfig><type>session</type><listen>unix:dir=" + tmp_.path().string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>");
    bus_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + (tmp_ / "bus.conf").string()});
    // With unix:dir the daemon picks the socket name itself, so the address is known only from the
    // line it prints, and bus_env_ can be set only after that.
    std::optional<std::string> address = bus_->read_line(10s);
    ASSERT_TRUE(address) << "no bus";
    address_ = *address;
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    fs::create_directories(tmp_ / "project" / "my app");
    fs::create_directories(tmp_ / "data" / "applications");
    fs::create_directories(tmp_ / "config");
    // An empty folder for the two _DIRS variables: left unset, they would fall back to the
    // system's folders.
    fs::create_directories(tmp_ / "none");
  }

  // The folder's default handler: a stub that notes its first argument, its
  // pid, its parent and its session, one a line.
  void default_handler() {
    const fs::path stub = tmp_ / "stub-files";
    // Fields 4 and 6 of /proc/$$/stat are the parent and the session. Writing to opened.tmp and
    // renaming it makes the file appear whole, so opened() cannot read half of it.
    write_file(stub,
               "#!/bin/sh\nset -- \"$1\" $$ $(cut -d' ' -f4,6 /proc/$$/stat)\n"
               "printf '%s\\n' \"$@\" > \"" +
                   (tmp_ / "opened.tmp").string() + "\"\nmv \"" + (tmp_ / "opened.tmp").string() +
                   "\" \"" + (tmp_ / "opened").string() + "\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    write_file(tmp_ / "data" / "applications" / "stub-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Files\nExec=" + stub.string() +
                   " %U\nMimeType=inode/directory;\n");
    write_file(tmp_ / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=stub-files.desktop\n");
  }

  // The stub's lines once it has written them (bounded).
  std::vector<std::string> opened() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(tmp_ / "opened") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> lines;
    if (!fs::exists(tmp_ / "opened")) return lines;
    std::istringstream in(testing::read_file(tmp_ / "opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Lets GIO do the escaping, so the space in "my app" becomes %20 as in the URI expected on the
  // bus.
  std::string uri_of(const fs::path& path) {
    GObjectPtr<GFile> file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    return uri.get();
  }

  TempDir tmp_;
  // GIO finds handlers only in the test's folders, and talks to no volume
  // daemon of the machine.
  ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_ / "data").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (tmp_ / "none").string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
  ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (tmp_ / "none").string()};
  ScopedEnv vfs_{"GIO_USE_VFS", "local"};
  std::unique_ptr<testing::Child> bus_;
  std::string address_;
  std::optional<ScopedEnv> bus_env_;
};

TEST_F(RevealTest, AFileManagerOnTheBusShowsThePathAndItsAnswerIsTheAnswer) {
  default_handler();  // there, but not wanted while a file manager answers
  const fs::path path = tmp_ / "project" / "my app";
  {
    StandInFileManager shows(address_, StandInFileManager::Mode::Shows);
    Status shown = reveal_in_file_manager(path.string());
    EXPECT_TRUE(shown) << shown.error();
    EXPECT_EQ(shows.shown(), std::vector<std::string>{uri_of(path)});
  }
  {
    StandInFileManager refuses(address_, StandInFileManager::Mode::Refuses);
    Status refused = reveal_in_file_manager(path.string());
    ASSERT_FALSE(refused);
    // GDBus puts "GDBus.Error:org.freedesktop.DBus.Error.Failed: " before a remote message; the
    // reveal must hand on the bare text.
    EXPECT_EQ(refused.error(), "that folder is not shown here");
  }
  {
    StandInFileManager silent(address_, StandInFileManager::Mode::NeverAnswers);
    Status timed_out = reveal_in_file_manager(path.string(), 300ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Timeout was reached");
  }
  // The handler was ready all along, so a refusal or a timeout must not fall back to it; that is
  // for a bus without a file manager.
  EXPECT_FALSE(fs::exists(tmp_ / "opened"));
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderOpensInAProgramThatIsNotOurs) {
  default_handler();
  const fs::path path = tmp_ / "project" / "my app";
  Status shown = reveal_in_file_manager(path.string());
  ASSERT_TRUE(shown) << shown.error();
  const std::vector<std::string> lines = opened();
  ASSERT_EQ(lines.size(), 4u) << "the handler never ran";
  EXPECT_EQ(lines[0], (tmp_ / "project").string());  // GLib hands a local file as its path
  // The lines are path, pid, parent and session. A session leader's id equals its pid, as in 4100
  // and 4100, so the program is not tied to the session of the process that started it.
  EXPECT_EQ(lines[3], lines[1]) << "the handler leads no session of its own";
  EXPECT_NE(lines[2], std::to_string(getpid())) << "the handler is our child";
}

// default_handler is not called, so GIO finds no entry for inode/directory, and its own message
// must come through unchanged.
TEST_F(RevealTest, WithNeitherAFileManagerNorAHandlerTheRevealFails) {
  Status shown = reveal_in_file_manager((tmp_ / "project" / "my app").string());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "No application is registered as handling this file");
}

}  // namespace
}  // namespace harbrine::gtk
