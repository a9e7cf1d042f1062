/*
 * Runs one GTK window with a WebKit view and carries everything that passes between the page and
 * the program. Page messages enter at handle_page_message, are checked there, and go to the
 * command dispatcher, the page's event subscriptions or run_operation. Replies and events go back
 * through a single task queue, which other threads fill with post_main and the main loop empties
 * in order. run() builds the window, runs setup, stays in gtk_main until request_quit, then
 * delivers Exit and returns the exit code or execs a new program. The mutex guards the queue,
 * loop_closed_ and the program's listeners.
 */
#include "shell/gtk/gtk_app.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "core/fatal.h"
#include "platform/dirs.h"
#include "shell/exec_into.h"
#include "shell/gtk/file_manager.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/x11.h"

namespace harbrine::gtk {

namespace {

// Zero-size custom titlebar: no native title bar, but GTK keeps its
// client-side resize edges (an empty titlebar alone still draws ~46 px).
constexpr const char* kTitlebarCss =
    ".harbrine-titlebar { min-height: 0; padding: 0; border: 0; margin: 0; "
    "background: none; box-shadow: none; }";

// A wake-up source for the task queue: any thread sets its ready time to 0;
// it dispatches once on the main loop.
struct WakeSource {
  // Must stay the first member: GLib allocates the block and hands out a GSource*, and the casts
  // to WakeSource rely on both having the same address.
  GSource source;
  GtkApp* app;
};

}  // namespace

// The GTK side of GtkApp. Signal handlers, timers and the scheme handler hold its address as their
// user data, so it must not move, and whatever can still call back has to be cut before it goes.
struct GtkApp::Native {
  GtkApp& app;
  // Our own reference only. The main context holds another once the source is attached, so the
  // destructor also needs g_source_destroy to stop it.
  GSourcePtr wake;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  WebKitWebView* view = nullptr;  // owned by the window
  GObjectPtr<GtkCssProvider> css;
  std::vector<SignalConnection> connections;
  // Source ids from g_unix_signal_add; the destructor removes them because their callbacks use
  // this object.
  std::vector<guint> signal_sources;
  int last_width = 0;
  int last_height = 0;
  guint32 activated_at = 0;      // the X server's time of the last activation
  guint swallowed_button = 0;    // the activating press's, until its release
  GtkWidget* chooser = nullptr;  // the open panel while it shows; owned by GTK
  size_t answers_taken = 0;      // lines of the dialog answers used so far
  guint tooltip_recheck = 0;     // while the view has a tooltip

  explicit Native(GtkApp& a) : app(a) {}

  // The ready time goes back to -1 (never) before the tasks run. A post_main during the drain then
  // sets it to 0 again and brings another dispatch; reset afterwards, that wake-up could be wiped
  // out and its task left waiting.
  static gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    reinterpret_cast<WakeSource*>(source)->app->drain_tasks();
    return G_SOURCE_CONTINUE;
  }

  // The source needs no prepare or check function, since GLib itself dispatches a source whose
  // ready time has passed. Attached to the default context, it is served by gtk_main.
  void start_wake_source() {
    static GSourceFuncs funcs{nullptr, nullptr, &Native::wake_dispatch, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(WakeSource));
    reinterpret_cast<WakeSource*>(source)->app = &app;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_ready_time(source, -1);
    g_source_attach(source, nullptr);
    wake.reset(source);
  }

  // Time 0 is already past, so the loop dispatches at once; GLib lets any thread set it. Several
  // pokes may merge into one dispatch, which is enough because drain_tasks empties the whole
  // queue.
  void poke() {
    if (wake) g_source_set_ready_time(wake.get(), 0);
  }

  // Passes this object as user data and keeps the connection so the destructor can cut it.
  // G_CALLBACK erases the callback's type: its parameters must be matched to the signal by hand,
  // as the compiler cannot check them.
  template <class F>
  void connect(gpointer instance, const char* signal, F callback) {
    gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), this);
    connections.emplace_back(instance, id);
  }

  // ---- window ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, Native* self) {
    // Hiding is left to the handler; with none installed, a close request has no effect.
    if (self->app.window_handler_)
      self->app.window_handler_(self->app, WindowEvent::CloseRequested);
    return TRUE;  // the close is always prevented: closing hides
  }

  // Ctrl+Shift+Q quits from anywhere in the window, a terminal included,
  // before the page sees the key (Ctrl+Q alone is the page's to decide).
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, Native* self) {
    // Caps Lock and Num Lock are not in the mask, so they do not spoil the match. An extra Alt
    // does: Ctrl+Shift+Alt+Q leaves GDK_MOD1_MASK set and goes on to the page.
    constexpr guint kMods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                            GDK_META_MASK | GDK_HYPER_MASK;
    if ((event->state & kMods) != (GDK_CONTROL_MASK | GDK_SHIFT_MASK) || !is_q_key(event))
      return FALSE;
    self->app.request_quit(0);
    return TRUE;
  }

  // The Q key by its letter, or where the layout's letter is not Latin
  // (Cyrillic, Greek), by the key that carries Q in the first layout.
  static bool is_q_key(const GdkEventKey* event) {
    guint lower = gdk_keyval_to_lower(event->keyval);
    if (lower == GDK_KEY_q) return true;
    // Another Latin letter settles it: on a French layout the key in Q's place types A and must
    // count as A.
    if (lower >= GDK_KEY_a && lower <= GDK_KEY_z) return false;
    guint first = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // Asks what the physical key gives in group 0 without modifiers. With US first and Russian
    // second, the key that types a Cyrillic short i comes back as q. If the first layout is not
    // Latin either, nothing matches.
    return gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType{},
                                               0, &first, nullptr, nullptr, nullptr) &&
           gdk_keyval_to_lower(first) == GDK_KEY_q;
  }

  // main_window() and the is_maximized and is_fullscreen operations read these copies instead of
  // asking GTK. FALSE lets GTK handle the event as well.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, Native* self) {
    self->app.minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->app.maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->app.fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void on_focus_changed(GtkWindow* window, GParamSpec*, Native* self) {
    bool focused = gtk_window_is_active(window);
    // on_view_press compares press times with this one to find the click that activated the
    // window; 0 turns that comparison off.
    if (focused) self->activated_at = x11_server_time(gtk_widget_get_window(GTK_WIDGET(window)));
    // The old value comes back from the exchange, so a state already known is not reported again.
    // If on_visibility cleared the flag first when the window was hidden, no FocusLost follows.
    if (self->app.focused_.exchange(focused) == focused) return;
    if (self->app.window_handler_)
      self->app.window_handler_(self->app,
                                focused ? WindowEvent::FocusGained : WindowEvent::FocusLost);
  }

  // A click on an inactive window only activates it. Under X the window
  // manager focuses the window before it lets the press through, so the
  // window is already active when the press arrives: the activating press is
  // the one that happened at or before the server time taken on activation.
  // Where GTK reports the press while inactive, that press is swallowed too.
  // Presses made by a program (WebDriver's, with no server time) always go
  // to the page.
  static gboolean on_view_press(GtkWidget*, GdkEventButton* event, Native* self) {
    bool real = event->time != GDK_CURRENT_TIME && !event->send_event;
    // In an active window with activated_at at 5000, presses at 4990 and 5000 are swallowed and
    // one at 5001 reaches the page.
    bool activating = !gtk_window_is_active(GTK_WINDOW(self->window)) ||
                      (self->activated_at != 0 && event->time <= self->activated_at);
    if (event->type != GDK_BUTTON_PRESS || !real || !activating) return FALSE;
    self->swallowed_button = event->button;
    return TRUE;
  }

  // Only the release that belongs to the swallowed press is held back, so the page never sees it
  // without its press. GDK numbers buttons from 1, which leaves 0 to mean none pending.
  static gboolean on_view_release(GtkWidget*, GdkEventButton* event, Native* self) {
    if (self->swallowed_button == 0 || event->button != self->swallowed_button) return FALSE;
    self->swallowed_button = 0;
    return TRUE;
  }

  // Serves both show and hide. A hidden window cannot have the focus, so the flag is cleared
  // without waiting for GTK to say so.
  static void on_visibility(GtkWidget* widget, Native* self) {
    self->app.visible_ = gtk_widget_get_visible(widget);
    if (!self->app.visible_) self->app.focused_ = false;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, Native* self) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(self->window), &w, &h);
    // Configure events also come when the window only moves. The first one differs from the
    // initial 0 by 0 and is therefore sent too.
    if (w != self->last_width || h != self->last_height) {
      self->last_width = w;
      self->last_height = h;
      (void)self->app.emit_text("window-resized", "{\"width\":" + std::to_string(w) +
                                                      ",\"height\":" + std::to_string(h) + "}");
    }
    return FALSE;
  }

  // GTK is destroying the widgets itself. Clearing the pointers keeps later calls, and the
  // destructor's gtk_widget_destroy, away from them; the timer is stopped because a dead view
  // sends no has-tooltip change to end it.
  static void on_destroy(GtkWidget*, Native* self) {
    self->stop_tooltip_recheck();
    self->window = nullptr;
    self->view = nullptr;
    self->app.window_exists_ = false;
    self->app.visible_ = false;
    self->app.focused_ = false;
  }

  // ---- tooltips ----

  // WebKit finds the element under the pointer only when the pointer moves,
  // so a title's tooltip outlives its element when the page changes under a
  // still pointer (a dialog opens over it, its menu closes). While the view
  // has a tooltip, a motion at the pointer's place has WebKit look again, and
  // a tooltip whose element is gone goes with it.
  static constexpr guint kTooltipRecheckMs = 300;

  void stop_tooltip_recheck() {
    if (tooltip_recheck) g_source_remove(tooltip_recheck);
    tooltip_recheck = 0;
  }

  // The notification can repeat while a tooltip stays, so a timer already running is kept and no
  // second one is added.
  static void on_has_tooltip(GtkWidget* view, GParamSpec*, Native* self) {
    if (!gtk_widget_get_has_tooltip(view))
      self->stop_tooltip_recheck();
    else if (!self->tooltip_recheck)
      self->tooltip_recheck = g_timeout_add(kTooltipRecheckMs, &Native::recheck_tooltip, self);
  }

  // Returns G_SOURCE_CONTINUE on each path, even with the view unmapped or no pointer found, since
  // that may have changed by the next tick. The timer is ended from outside, by
  // stop_tooltip_recheck.
  static gboolean recheck_tooltip(gpointer data) {
    auto* self = static_cast<Native*>(data);
    GtkWidget* view = self->view ? GTK_WIDGET(self->view) : nullptr;
    GdkWindow* window = view && gtk_widget_get_mapped(view) ? gtk_widget_get_window(view) : nullptr;
    GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return G_SOURCE_CONTINUE;
    double x = 0, y = 0;
    GdkModifierType state{};
    gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
    // Not while a button is held: a drag gets no motions of ours.
    constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                              GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    // The position is relative to the view's window: in one of 800 by 600, x from 0 up to but not
    // including 800 counts as inside. A pointer elsewhere must not produce a motion in the page.
    if (x < 0 || y < 0 || x >= gdk_window_get_width(window) || y >= gdk_window_get_height(window) ||
        (state & kButtons))
      return G_SOURCE_CONTINUE;
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    motion->motion.window = GDK_WINDOW(g_object_ref(window));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = x;
    motion->motion.y = y;
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    motion->motion.x_root = root_x;
    motion->motion.y_root = root_y;
    motion->motion.state = state;
    gdk_event_set_device(motion, pointer);
    gtk_widget_event(view, motion);
    gdk_event_free(motion);
    return G_SOURCE_CONTINUE;
  }

  // ---- web view ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // WebKit's path leaves out query and fragment, as serve_asset expects. Unknown and damaged
    // paths get an answer there too, so each request is finished here and none stays pending.
    auto* self = static_cast<Native*>(data);
    AssetResponse answer =
        serve_asset(self->app.settings_.assets, webkit_uri_scheme_request_get_path(request));
    // g_bytes_new copies the body: WebKit reads the stream after this function has returned and
    // `answer` is gone.
    auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GObjectPtr<GInputStream> stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  bool uri_allowed(std::string_view uri) const {
    for (const auto& origin : app.page_origins())
      if (uri_has_origin(uri, origin)) return true;
    return false;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, Native* self) {
    // TRUE tells WebKit that the decision is made here, so those branches must call use or ignore
    // first; without it the request would stay undecided. FALSE leaves the choice to WebKit's
    // default.
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        // May be null; a request without a URI is refused like one to a foreign origin.
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Frames are refused by the policy too (frame-src 'none'); only the
        // app's own pages load in the view.
        if (uri && self->uri_allowed(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          std::fprintf(stderr, "harbrine: navigation refused: %s\n", uri ? uri : "(none)");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      // A link with target=_blank asks for this, for example; ignoring it drops the link instead
      // of loading it in the present view.
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_ignore(decision);  // would be a download
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, Native*) {
    return nullptr;  // no new windows
  }

  // Connected to the whole context, so it also catches downloads that did not start from a policy
  // decision of the view.
  static void on_download(WebKitWebContext*, WebKitDownload* download, Native*) {
    webkit_download_cancel(download);
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, Native*) {
    // The loop walks a copy because removing an item changes the menu's own list.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      // What would navigate, open a window, download or inspect is removed. Other items, copy and
      // paste among them, fall to the default and stay.
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    return FALSE;
  }

  // Committed is when the new document takes over. Cleared at the start of the load, the old page
  // would go deaf while still showing; cleared at the end, subscriptions the new page had already
  // made would be lost.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Native* self) {
    // A new document starts with no listeners of its own.
    if (event == WEBKIT_LOAD_COMMITTED) self->app.page_listens_.clear();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                Native* self) {
    // The value belongs to `result` and is not released here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) {
      std::fputs("harbrine: page message refused: not a string\n", stderr);
      return;
    }
    GCharPtr text(jsc_value_to_string(value));
    self->app.handle_page_message(text ? text.get() : "");
  }

  // WebDriver's request for a view gets the existing one, which create_window marked as controlled
  // by automation.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, Native* self) {
    return self->view;
  }

  // Connected only when the automation setting is on. The application info gives the WebDriver
  // client the product name.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    Native* self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->app.settings_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Native::on_automation_view), self);
  }

  static void on_display_lost(void* data) { static_cast<Native*>(data)->app.display_lost(); }

  // Wayland: GTK 3 emits this where it closes the display itself.
  static void on_display_closed(GdkDisplay*, gboolean is_error, Native* self) {
    if (is_error) self->app.display_lost();
  }

  // GLib calls this from the main loop, not inside the signal handler, so ordinary code may run.
  // The source stays installed: removed, a second Ctrl+C would meet the default action and kill
  // the process in the middle of its exit sequence.
  static gboolean on_quit_signal(gpointer data) {
    static_cast<Native*>(data)->app.exit(0);
    return G_SOURCE_CONTINUE;
  }

  // ---- the desktop's colour scheme ----

  static void apply_color_scheme(uint32_t scheme) {
    // 1: prefer dark, 2: prefer light, 0: no preference (light).
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 scheme == 1 ? TRUE : FALSE, nullptr);
  }

  // The subscription has no filter on the setting, so changes of other settings arrive too and are
  // sorted out by namespace and key.
  static void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
      apply_color_scheme(g_variant_get_uint32(value));
    g_variant_unref(value);
  }

  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
    GErrorOut error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (!reply) return;  // no portal: the GSettings value (or light) stays
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    // The portal's Read wraps its value twice: the reply's variant holds another variant, which
    // holds the number. A value wrapped only once is taken as well. Both branches yield a
    // reference of their own, released below.
    GVariant* inner = g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT)
                          ? g_variant_get_variant(outer)
                          : g_variant_ref(outer);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
      apply_color_scheme(g_variant_get_uint32(inner));
    g_variant_unref(inner);
    g_variant_unref(outer);
    g_variant_unref(reply);
  }

  void follow_color_scheme() {
    // GNOME's own setting first, where its schema is installed.
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      // Schema and key are looked up first because GLib aborts the program when g_settings_new or
      // a read names one that is not installed.
      if (GSettingsSchema* schema =
              g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
        if (g_settings_schema_has_key(schema, "color-scheme")) {
          GObjectPtr<GSettings> settings =
              GObjectPtr<GSettings>::adopt(g_settings_new("org.gnome.desktop.interface"));
          GCharPtr value(g_settings_get_string(settings.get(), "color-scheme"));
          // Any value other than prefer-dark, prefer-light included, counts as 0 here.
          apply_color_scheme(g_strcmp0(value.get(), "prefer-dark") == 0 ? 1 : 0);
        }
        g_settings_schema_unref(schema);
      }
    }
    // Then the desktop portal, which every desktop answers, and its changes.
    GErrorOut error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!bus) return;
    portal_bus = GObjectPtr<GDBusConnection>::adopt(bus);
    // Asynchronous, with a limit of two seconds, so a slow portal does not hold up the launch. The
    // answer is handled once the main loop runs and overrides the GSettings value.
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                           &Native::on_portal_read, nullptr);
    // Subscribed right away, not after the Read has been answered, so a change made while it is
    // under way is still heard.
    portal_subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Native::on_portal_setting, nullptr, nullptr);
  }

  GObjectPtr<GDBusConnection> portal_bus;
  guint portal_subscription = 0;

  // The order matters. Timer, subscription, signal sources and connections are cut first, so
  // destroying the window no longer calls the handlers above. An open panel goes with its window;
  // its weak pointer to the app has expired by then, so it answers nobody.
  ~Native() {
    stop_tooltip_recheck();
    if (portal_bus && portal_subscription)
      g_dbus_connection_signal_unsubscribe(portal_bus.get(), portal_subscription);
    for (guint id : signal_sources) g_source_remove(id);
    connections.clear();
    if (window) gtk_widget_destroy(window);
    if (wake) g_source_destroy(wake.get());
  }

  void create_window();
};

// Navigation and page messages are both checked against this list, so the two cannot drift apart.
std::vector<std::string> GtkApp::page_origins() const {
  std::vector<std::string> origins{std::string(kAppOrigin)};
  if (settings_.dev_server) origins.emplace_back(kDevOrigin);
  return origins;
}

// How often the web process looks at its own memory use.
constexpr double kMemoryPollSeconds = 300;

// Builds from the inside out: the context with its scheme, the content manager with the bridge
// script, the window, and the view that needs all of them. Loading comes last, so no request,
// message or signal of the page arrives before its handler is connected.
void GtkApp::Native::create_window() {
  const ShellSettings& s = app.settings_;
  // The web process measures its own memory at every poll (every 30 s by
  // default) by reading all of /proc/self/smaps, which is most of what a page
  // at rest costs. The page's memory is bounded, far below the first
  // threshold of 1 GB: a look every few minutes is enough.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  web_context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr)));
  webkit_memory_pressure_settings_free(memory);
  WebKitWebContext* context = web_context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure (crypto.randomUUID, the clipboard) and CORS-enabled (module
  // scripts with crossorigin).
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         &Native::on_scheme_request, this, nullptr);
  connect(context, "download-started", &Native::on_download);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    connect(context, "automation-started", &Native::on_automation_started);
  }

  content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string allow = std::string(kAppOrigin) + "/*";
  // WebKit's patterns have no port ("host:1420" never matches): any port of
  // the host here, the message check holds the page to the exact origin, and
  // navigation never leaves it.
  std::string dev_allow = std::string(kDevOrigin.substr(0, kDevOrigin.rfind(':'))) + "/*";
  // WebKit reads the list up to the first null. Without a development server the second slot is
  // that null, and only the app's own pages get the script.
  const gchar* allow_list[] = {allow.c_str(), s.dev_server ? dev_allow.c_str() : nullptr, nullptr};
  std::string source = bridge_user_script(s.page_key);
  // Injected at document start, so the bridge is there before the page's own scripts run. It goes
  // into the top frame only: a subframe gets no bridge.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, as WebKit advises, so no early message is missed.
  // The detail after the two colons must equal the registered name.
  connect(content.get(), "script-message-received::harbrine", &Native::on_script_message);
  webkit_user_content_manager_register_script_message_handler(content.get(), "harbrine");

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), s.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), s.window.width, s.window.height);
  GdkGeometry geometry{};
  geometry.min_width = s.window.min_width;
  geometry.min_height = s.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The length must match exactly: 32 by 32 pixels need 4096 bytes. GdkPixbuf would read past a
  // shorter buffer, so anything else leaves the icon unset. The cast makes the product size_t from
  // its first factor on.
  if (!s.icon_rgba.empty() && s.icon_size > 0 &&
      s.icon_rgba.size() == static_cast<size_t>(s.icon_size) * s.icon_size * 4) {
    // The pixbuf uses the pixels in place, so icon_rgba must stay unchanged while the window has
    // the icon.
    GObjectPtr<GdkPixbuf> icon = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_data(s.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, s.icon_size,
                                 s.icon_size, s.icon_size * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }

  css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kTitlebarCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(titlebar), "harbrine-titlebar");
  gtk_widget_set_size_request(titlebar, -1, 0);
  // GTK wants a custom title bar set before the window is realized.
  gtk_window_set_titlebar(GTK_WINDOW(window), titlebar);

  // These properties can be given only at construction; an existing view cannot change its
  // context, content manager or automation flag.
  view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
      "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, HARBRINE_SHELL_DEVTOOLS ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  connect(window, "delete-event", &Native::on_delete);
  connect(window, "key-press-event", &Native::on_key_press);
  connect(window, "window-state-event", &Native::on_window_state);
  connect(window, "notify::is-active", &Native::on_focus_changed);
  connect(window, "show", &Native::on_visibility);
  connect(window, "hide", &Native::on_visibility);
  connect(window, "configure-event", &Native::on_configure);
  connect(window, "destroy", &Native::on_destroy);
  // Ahead of the view's own handlers: a swallowed press and its release
  // never reach the page.
  connect(view, "button-press-event", &Native::on_view_press);
  connect(view, "button-release-event", &Native::on_view_release);
  connect(view, "decide-policy", &Native::on_decide_policy);
  connect(view, "create", &Native::on_create);
  connect(view, "context-menu", &Native::on_context_menu);
  connect(view, "load-changed", &Native::on_load_changed);
  connect(view, "notify::has-tooltip", &Native::on_has_tooltip);

  // From here on main_window() reports a state and window_action accepts calls, so the window and
  // its signals have to be in place first.
  app.window_exists_ = true;
  std::string start =
      s.dev_server ? std::string(kDevOrigin) + "/" : std::string(kAppOrigin) + "/index.html";
  webkit_web_view_load_uri(view, start.c_str());
  // Shown once setup has succeeded: a launch that ends there (a second
  // instance) never flashes a window.
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<GtkApp>> GtkApp::build(ShellSettings settings) {
  // gtk_init would end the process where no display can be opened; the check variant lets the
  // caller report it.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  return std::make_shared<GtkApp>(Key{}, std::move(settings));
}

// The constructing thread is taken as the main one, so build() and run() belong on the same
// thread.
GtkApp::GtkApp(Key, ShellSettings settings)
    : settings_(std::move(settings)),
      native_(std::make_unique<Native>(*this)),
      main_thread_(std::this_thread::get_id()) {
  // Started this early so that tasks can be posted before run(); they wait until the loop turns.
  native_->start_wake_source();
}

GtkApp::~GtkApp() {
  // Declared outside the lock so the tasks are destroyed after it is released. Something they
  // captured may call post_main from its destructor: under the lock that would deadlock, while now
  // it gets false before touching native_.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_closed_ = true;
    dropped.swap(tasks_);
  }
  native_.reset();
}

// A plain assignment without the mutex, like the three setters that follow: install them before
// the loop or another thread can use them.
void GtkApp::set_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
void GtkApp::set_window_event_handler(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
}
void GtkApp::set_run_event_handler(RunEventHandler handler) { run_handler_ = std::move(handler); }
void GtkApp::set_blocking_runner(BlockingRunner runner) { blocking_ = std::move(runner); }

GtkWindow* GtkApp::window() const {
  return native_->window ? GTK_WINDOW(native_->window) : nullptr;
}
WebKitWebView* GtkApp::web_view() const { return native_->view; }

int GtkApp::run(const SetupHook& setup) {
  // A lost display runs the exit sequence (GDK's own handlers end the
  // process without it, leaving services that ignore SIGHUP behind).
  GdkDisplay* display = gdk_display_get_default();
  // X11 and Wayland report a lost connection in different ways, so both are covered; either leads
  // to display_lost().
  on_x11_connection_lost(display, &Native::on_display_lost, native_.get());
  native_->connect(display, "closed", &Native::on_display_closed);
  native_->follow_color_scheme();
  native_->create_window();
  // Ctrl+C, a polite kill and a hang-up become main loop events, which then take the ordinary way
  // out through exit(0).
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    native_->signal_sources.push_back(
        g_unix_signal_add(sig, &Native::on_quit_signal, native_.get()));
  if (setup) {
    Status status = setup(*this);
    if (!status) fatal("Failed to setup app: " + status.error());
  }
  if (GtkWindow* win = window()) {
    gtk_widget_show_all(GTK_WIDGET(win));
    gtk_window_present(win);
  }
  gtk_main();
  // Set before the handler runs, so a display lost during it or later does not deliver Exit a
  // second time.
  exit_delivered_ = true;
  if (run_handler_) run_handler_(*this, RunEvent::Exit);
  {
    // From here post_main returns false, since no loop is left to run a task.
    std::lock_guard<std::mutex> lock(mutex_);
    loop_closed_ = true;
  }
  // exec_into does not return; the exit code counts only when no relaunch was asked for.
  if (exec_after_exit_)
    exec_into(exec_after_exit_->first, exec_after_exit_->second, pre_exec_hooks());
  return exit_code_;
}

void GtkApp::reopen() {
  post_main([this] {
    if (run_handler_) run_handler_(*this, RunEvent::Reopen);
  });
}

// ---- the task queue ----

bool GtkApp::post_main(std::function<void()> task) {
  {
    // The flag is checked and the task queued under one lock, so nothing slips in once the queue
    // is closed. The loop is woken after the lock is released. True means queued, not that the
    // task has run.
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_closed_) return false;
    tasks_.push_back(std::move(task));
  }
  native_->poke();
  return true;
}

void GtkApp::drain_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task may itself post, emit or listen. What it posts is run by
    // this same loop, after everything queued earlier. A quit asked for by a task does not stop
    // the drain.
    task();
  }
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// ---- events ----

Status GtkApp::emit_text(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return fail(std::string(kInvalidEventName));
  std::string name(event);
  // One queued task per event, in the same queue as the command replies:
  // the page sees them in the order they were sent.
  bool queued = post_main([this, name, payload = std::move(payload_json)] {
    // Looked up when the task runs, not when the event was emitted: a page that subscribed in
    // between still gets it. page_listens_ is used on the main thread only and needs no lock.
    if (page_listens_.contains(name)) deliver_to_page(event_envelope(name, payload));
    // Copied under the lock and called outside it, so a listener may call listen or unlisten. One
    // removed after the copy was made still gets this event.
    std::vector<EventListener> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, entry] : listeners_)
        if (entry.first == name) targets.push_back(entry.second);
    }
    for (const auto& fn : targets) fn(name, payload);
  });
  // Fails for a closed queue; success does not say that anyone was listening.
  if (!queued) return fail("the main loop has ended");
  return {};
}

// Ids come from a counter under the lock, so an id is not handed out again after unlisten, and a
// late second unlisten cannot hit another listener.
ListenerId GtkApp::listen(std::string_view event, EventListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(listener)));
  return id;
}

void GtkApp::unlisten(ListenerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
}

// For the main thread, as it touches the view. Once the view is gone, messages are dropped without
// an error.
void GtkApp::deliver_to_page(std::string envelope) {
  if (!native_->view) return;
  std::string script = delivery_script(envelope);
  webkit_web_view_evaluate_javascript(native_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Commands may answer from any thread. The envelope is built on the caller's, and only the
// delivery is queued; after the loop has closed, the reply is dropped.
void GtkApp::reply(uint64_t id, bool ok, std::string json_text) {
  // Queued even on the main thread, behind the events already emitted.
  post_main([this, envelope = reply_envelope(id, ok, json_text)]() mutable {
    deliver_to_page(std::move(envelope));
  });
}

// reply() expects JSON, so plain text is quoted and escaped here first.
void GtkApp::reply_error(uint64_t id, std::string_view message) {
  std::string text;
  json::append_string(text, message);
  reply(id, false, std::move(text));
}

// ---- the page bridge ----

void GtkApp::handle_page_message(std::string text) {
  // The address comes from the view, not from the message, so a page cannot state its own origin.
  const char* uri = native_->view ? webkit_web_view_get_uri(native_->view) : nullptr;
  auto message = read_page_message(text, settings_.page_key, uri ? uri : "", page_origins());
  if (!message) {
    std::fprintf(stderr, "harbrine: page message refused: %s\n", message.error().message.c_str());
    // With a request id in the error, the page's promise is rejected; without one there is nobody
    // to answer, and the log line is all.
    if (message.error().reply_id) reply_error(*message.error().reply_id, message.error().message);
    return;
  }
  PageMessage& m = message.value();
  const std::string& label = settings_.window.label;
  switch (m.kind) {
    case PageMessageKind::Invoke: {
      uint64_t id = m.id;
      // The command may finish after the app is gone, hence a weak pointer: a late answer is then
      // dropped.
      CommandReply answer([self = weak_from_this(), id](bool ok, std::string json_text) {
        if (auto app = self.lock()) app->reply(id, ok, std::move(json_text));
      });
      if (!dispatcher_) {
        answer.reject_text(command_not_found(m.name));
        return;
      }
      dispatcher_(std::move(m.name), std::move(m.args), std::move(answer));
      return;
    }
    case PageMessageKind::Listen:
    case PageMessageKind::Unlisten: {
      bool listening = m.kind == PageMessageKind::Listen;
      Status allowed = check_permission(settings_.permissions,
                                        listening ? kListenPermission : kUnlistenPermission,
                                        listening ? "event.listen" : "event.unlisten", label);
      if (!allowed) return reply_error(m.id, allowed.error());
      if (!is_valid_event_name(m.name)) return reply_error(m.id, kInvalidEventName);
      if (listening)
        page_listens_.insert(m.name);
      else
        page_listens_.erase(m.name);
      // A JSON null tells the page that the request succeeded without a value.
      return reply(m.id, true, "null");
    }
    case PageMessageKind::Op: {
      // Permission for the operation is settled here; run_operation checks only arguments, the URL
      // scope and whether the window exists.
      Status allowed = check_operation(settings_.permissions, m.name, label);
      if (!allowed) return reply_error(m.id, allowed.error());
      return run_operation(m.id, m.name, m.args);
    }
  }
}

namespace {

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Asks the device for its present state, because the page's request arrives some time after the
// press that led to it. The root coordinates are the ones a move drag needs; they stay as the
// caller set them when there is no window or pointer.
bool button1_down(GtkWidget* widget, int* root_x, int* root_y) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  gdk_device_get_position(pointer, nullptr, root_x, root_y);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

}  // namespace

// Each path answers `id` once. needs_window sends the error itself, so its callers simply return,
// and dialog.open leaves the answer to the panel. A name that matches no branch is refused at the
// end.
void GtkApp::run_operation(uint64_t id, const std::string& name, const json::Value& args) {
  GtkWindow* win = window();
  auto needs_window = [&]() {
    if (!win) reply_error(id, "the window main does not exist");
    return win != nullptr;
  };
  if (name == "app.version") return reply(id, true, json_quoted(settings_.version));
  if (name == "app.quit") {
    reply(id, true, "null");
    return request_quit(0);
  }
  if (name == "opener.open_url") {
    const json::Value* url = args.find("url");
    if (!url || !url->is_string()) return reply_error(id, "opener.open_url needs a url");
    // Permission for the operation is not enough: the desktop would start whichever handler is
    // registered for the URL's scheme, so the URL itself must be in scope.
    if (!url_in_scope(settings_.permissions, url->as_string()))
      return reply_error(
          id, "opener.open_url: " + url->as_string() + " is not allowed by the URL scope");
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri(url->as_string().c_str(), nullptr, error.out()))
      return reply_error(id, std::string("opener.open_url: ") + error.message());
    return reply(id, true, "null");
  }
  if (name == "window.minimize") {
    if (!needs_window()) return;
    gtk_window_iconify(win);
    return reply(id, true, "null");
  }
  if (name == "window.toggle_maximize") {
    if (!needs_window()) return;
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return reply(id, true, "null");
  }
  if (name == "window.close") {
    if (!needs_window()) return;
    reply(id, true, "null");
    gtk_window_close(win);  // a close request: the handler hides
    return;
  }
  // Read from the copy on_window_state keeps, so right after a toggle it shows the old state until
  // the window's state event has come in.
  if (name == "window.is_maximized") return reply(id, true, maximized_ ? "true" : "false");
  if (name == "window.is_fullscreen") return reply(id, true, fullscreen_ ? "true" : "false");
  if (name == "window.start_dragging") {
    if (!needs_window()) return;
    int x = 0, y = 0;
    // Started after the button was released, the drag would stick the
    // window to the pointer.
    if (button1_down(GTK_WIDGET(win), &x, &y))
      gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
    // Also answered as done when the button was already up and no drag began.
    return reply(id, true, "null");
  }
  if (name == "dialog.open") {
    if (!needs_window()) return;
    return open_panel(id, args);
  }
  reply_error(id, name + " not allowed on window " + settings_.window.label);
}

// ---- the open panel ----

namespace {

// The state of one dialog.open request. The dialog owns it as attached data and deletes it when
// finalized, so the dialog's signal handlers can use it for as long as they can run.
struct OpenPanel {
  std::weak_ptr<GtkApp> app;
  uint64_t id = 0;
  GtkWidget* dialog = nullptr;
  bool answered = false;
  std::optional<std::string> queued;  // a test answer, taken once the start folder shows
  guint timer = 0;
  guint later = 0;  // a response given from the main loop
  gint response = GTK_RESPONSE_CANCEL;
};

// What the chooser itself reports (not the page's arguments), for the test
// log: action, start folder, filters and whether the current filter takes
// the answer's file name.
std::string describe_chooser(GtkFileChooser* chooser, const std::string& answer) {
  std::string out = "{\"action\":";
  bool folder = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  out += json_quoted(folder ? "select-folder" : "open");
  GCharPtr current(gtk_file_chooser_get_current_folder(chooser));
  out += ",\"folder\":";
  out += current ? json_quoted(current.get()) : "null";
  out += ",\"filters\":[";
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = filters; l; l = l->next) {
    // GtkFileFilter has no getters for its rules, but its variant form lists them: the name, then
    // pairs of a kind and a text. The strings are borrowed from the variant and must be copied
    // into `out` before it is released.
    GVariant* v = g_variant_ref_sink(gtk_file_filter_to_gvariant(GTK_FILE_FILTER(l->data)));
    const char* name = nullptr;
    g_variant_get_child(v, 0, "&s", &name);
    out += l == filters ? "{\"name\":" : ",{\"name\":";
    out += json_quoted(name ? name : "");
    out += ",\"patterns\":[";
    GVariant* rules = g_variant_get_child_value(v, 1);
    for (gsize i = 0; i < g_variant_n_children(rules); ++i) {
      guint32 kind = 0;
      const char* text = nullptr;
      g_variant_get_child(rules, i, "(u&s)", &kind, &text);
      if (i) out += ',';
      out += json_quoted(text ? text : "");
    }
    g_variant_unref(rules);
    g_variant_unref(v);
    out += "]}";
  }
  g_slist_free(filters);
  out += ']';
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  if (filter && !answer.empty()) {
    GCharPtr base(g_path_get_basename(answer.c_str()));
    GtkFileFilterInfo info{};
    // GTK looks only at the fields named here. Patterns are matched against the display name, so
    // an answer of /tmp/Logo.PNG is tested as Logo.PNG.
    info.contains =
        static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = answer.c_str();
    info.display_name = base.get();
    out += ",\"filter_accepts\":";
    out += gtk_file_filter_filter(filter, &info) ? "true" : "false";
  }
  out += ",\"answer\":";
  out += json_quoted(answer);
  out += '}';
  return out;
}

}  // namespace

// Whichever of on_response and on_destroy comes first answers the page through finish(). The other
// functions serve test answers: they pick the file in the real chooser and then send the same
// dialog response a user's click would.
struct GtkApp::PanelCallbacks {
  static void finish(OpenPanel* p, std::string answer_json) {
    if (p->answered) return;
    p->answered = true;
    // Both sources hold `p`, which is deleted with the dialog, so they must go before it. Their
    // callbacks zero their own id when they start, so a running source is not removed twice.
    if (p->timer) g_source_remove(std::exchange(p->timer, 0));
    if (p->later) g_source_remove(std::exchange(p->later, 0));
    if (auto app = p->app.lock()) app->reply(p->id, true, std::move(answer_json));
  }

  // Cancel, Escape, closing the dialog and an accepted choice without a local path all answer
  // null. finish() has to come before the destroy, or on_destroy would answer null in place of the
  // chosen path.
  static void on_response(GtkDialog* dialog, gint response, OpenPanel* p) {
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
      GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (path) answer = json_quoted(path.get());
    }
    finish(p, std::move(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // Every request is answered once, also when the panel goes with its window.
  static void on_destroy(GtkWidget* dialog, OpenPanel* p) {
    finish(p, "null");
    // Makes room for the next dialog.open; the comparison leaves the entry alone if it no longer
    // means this dialog.
    if (auto app = p->app.lock(); app && app->native_->chooser == dialog)
      app->native_->chooser = nullptr;
  }

  // The test answers respond from the main loop, never from inside one of
  // the chooser's own signals (it goes on using its widgets after them).
  static void respond_later(OpenPanel* p, gint response) {
    // The first response scheduled wins; later ones are ignored while it waits.
    if (p->answered || p->later) return;
    p->response = response;
    p->later = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* panel = static_cast<OpenPanel*>(data);
          panel->later = 0;
          gtk_dialog_response(GTK_DIALOG(panel->dialog), panel->response);
          return G_SOURCE_REMOVE;
        },
        p);
  }

  // The chooser selects a file only once its folder has loaded: accept when
  // it shows the queued path as chosen.
  static void on_selection(GtkFileChooser* chooser, OpenPanel* p) {
    // An empty path means that the answer is just being taken and its path is not known yet.
    if (p->answered || !p->queued || p->queued->empty()) return;
    auto chosen = GObjectPtr<GFile>::adopt(gtk_file_chooser_get_file(chooser));
    auto wanted = GObjectPtr<GFile>::adopt(g_file_new_for_path(p->queued->c_str()));
    // While nothing or another file is chosen this only waits: the next selection-changed tries
    // again, and on_timeout cancels if the match never comes.
    if (chosen && g_file_equal(chosen.get(), wanted.get())) respond_later(p, GTK_RESPONSE_ACCEPT);
  }

  static gboolean on_timeout(gpointer data) {
    auto* p = static_cast<OpenPanel*>(data);
    p->timer = 0;
    std::fprintf(stderr, "harbrine: dialog answer not selected in time: %s\n",
                 p->queued ? p->queued->c_str() : "(the start folder did not show)");
    respond_later(p, GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }

  // Test builds: the next line of the answers file, re-read each time so a
  // test can append as it goes.
  static std::optional<std::string> next_answer(GtkApp& app) {
    std::ifstream in(app.settings_.dialog_answers);
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
      if (n < app.native_->answers_taken) continue;
      ++app.native_->answers_taken;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    return std::nullopt;
  }

  // Records the chooser as built (its start folder is known once it shows),
  // then selects the answer in it.
  static void take_answer(GtkApp& app, OpenPanel* p) {
    auto* chooser = GTK_FILE_CHOOSER(p->dialog);
    std::optional<std::string> line = next_answer(app);
    std::fprintf(stderr, "harbrine: dialog.open %s\n",
                 describe_chooser(chooser, line.value_or("")).c_str());
    if (!line) std::fprintf(stderr, "harbrine: dialog answers: none left\n");
    // An empty line is an answer too, and means cancel; running out of lines has the same effect.
    if (!line || line->empty()) return respond_later(p, GTK_RESPONSE_CANCEL);
    // Set before the selection is made, because selection-changed may fire inside that call and
    // on_selection needs the path.
    p->queued = *line;
    g_signal_connect(p->dialog, "selection-changed", G_CALLBACK(&on_selection), p);
    if (!gtk_file_chooser_select_filename(chooser, line->c_str())) {
      std::fprintf(stderr, "harbrine: dialog answer cannot be selected: %s\n", line->c_str());
      return respond_later(p, GTK_RESPONSE_CANCEL);
    }
    on_selection(chooser, p);  // already selected
  }

  static void answer(GtkApp& app, OpenPanel* p, bool has_start_folder) {
    // The ten seconds cover both waits, for the start folder and for the selection.
    p->timer = g_timeout_add_seconds(10, &on_timeout, p);
    // Without a start folder there is no folder change to wait for.
    if (!has_start_folder) return take_answer(app, p);
    struct Start {
      GtkApp* app;
      OpenPanel* panel;
    };
    g_signal_connect_data(
        p->dialog, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser*, gpointer data) {
          auto* start = static_cast<Start*>(data);
          // Only the first folder change counts, the one that shows the start folder.
          if (start->panel->queued || start->panel->answered) return;
          start->panel->queued = std::string();  // taken: later folder changes are the answer's
          take_answer(*start->app, start->panel);
        }),
        new Start{&app, p}, +[](gpointer data, GClosure*) { delete static_cast<Start*>(data); },
        GConnectFlags{});
  }
};

void GtkApp::open_panel(uint64_t id, const json::Value& args) {
  // native_->chooser holds a single dialog, so a second request is refused while one shows.
  if (native_->chooser) return reply_error(id, "dialog.open: an open panel is already showing");
  const json::Value* directory = args.find("directory");
  bool folder = directory && directory->is_bool() && directory->as_bool();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      folder ? "Choose a folder" : "Choose a file", window(),
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const json::Value* start = args.find("defaultPath");
  // True only if the chooser accepted the folder; a test answer then waits until it shows.
  bool has_start = start && start->is_string() && !start->as_string().empty() &&
                   gtk_file_chooser_set_current_folder(chooser, start->as_string().c_str());
  if (const json::Value* filters = args.find("filters"); filters && filters->is_array()) {
    // Entries that are not objects are skipped rather than failing the request, and a filter
    // without a usable name is called Files.
    for (const json::Value& f : filters->as_array()) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      const json::Value* fname = f.find("name");
      gtk_file_filter_set_name(filter,
                               fname && fname->is_string() ? fname->as_string().c_str() : "Files");
      // GTK's patterns match letter case exactly: "Logo.PNG" is an image too.
      if (const json::Value* exts = f.find("extensions"); exts && exts->is_array())
        for (const json::Value& e : exts->as_array())
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, any_case_glob(e.as_string()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating filter
    }
  }
  auto* panel = new OpenPanel;
  panel->app = weak_from_this();
  panel->id = id;
  panel->dialog = dialog;
  // Ties the panel's life to the dialog's: it is deleted when the dialog is finalized, after the
  // destroy signal has run on_destroy.
  g_object_set_data_full(
      G_OBJECT(dialog), "harbrine-open-panel", panel,
      +[](gpointer data) { delete static_cast<OpenPanel*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(&PanelCallbacks::on_response), panel);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&PanelCallbacks::on_destroy), panel);
  native_->chooser = dialog;
  // No nested loop is run: this returns at once, and the page waits for on_response or on_destroy.
  gtk_widget_show(dialog);
  if (!settings_.dialog_answers.empty()) PanelCallbacks::answer(*this, panel, has_start);
}

// ---- the window ----

std::optional<MainWindowState> GtkApp::main_window() const {
  // Reads the copies the signal handlers keep, not GTK. The three are loaded one after another, so
  // a change in between can mix old and new.
  if (!window_exists_) return std::nullopt;
  return MainWindowState{visible_.load(), minimized_.load(), focused_.load()};
}

// On the main thread the action runs at once; from another thread success means only that it was
// queued. window() is checked again where the action runs, since the window may have been
// destroyed meanwhile. A plain function pointer cannot capture, so actions get the app as their
// argument.
Status GtkApp::window_action(void (*action)(GtkApp&)) {
  if (!window_exists_) return fail("the window main does not exist");
  if (on_main_thread()) {
    if (window()) action(*this);
    return {};
  }
  post_main([this, action] {
    if (window()) action(*this);
  });
  return {};
}

Status GtkApp::show_main_window() {
  return window_action([](GtkApp& app) { gtk_widget_show(GTK_WIDGET(app.window())); });
}
Status GtkApp::hide_main_window() {
  return window_action([](GtkApp& app) { gtk_widget_hide(GTK_WIDGET(app.window())); });
}
Status GtkApp::unminimize_main_window() {
  return window_action([](GtkApp& app) { gtk_window_deiconify(app.window()); });
}
Status GtkApp::focus_main_window() {
  return window_action([](GtkApp& app) {
    GtkWindow* win = app.window();
    // The exchange empties the stored id, so it is used for one activation only.
    if (std::string id = std::exchange(app.pending_startup_id_, {}); !id.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
      if (GDK_IS_WAYLAND_DISPLAY(display))
        gdk_wayland_display_set_startup_notification_id(display, id.c_str());
      else
#endif
        gtk_window_set_startup_id(win, id.c_str());
    }
    // The server's time of now counts as the user's latest action (a launch,
    // a click in the tray): a window manager then lets the window have the
    // focus instead of only flashing it.
    uint32_t now = x11_server_time(gtk_widget_get_window(GTK_WIDGET(win)));
    if (now != 0)
      gtk_window_present_with_time(win, now);
    else
      gtk_window_present(win);
  });
}

// Stores the id without a lock for the next focus_main_window, which uses it on the main thread:
// call this there, and before it.
void GtkApp::use_activation_tokens(std::optional<std::string> activation_token,
                                   std::optional<std::string> startup_id) {
  bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
  wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
  // An X11 startup id means nothing to a Wayland compositor; launchers that
  // set both give the token in both.
  std::optional<std::string>& fitting = wayland ? activation_token : startup_id;
  // With token T and startup id S, Wayland takes T and X11 takes S. With S alone Wayland falls
  // back to it, while T alone leaves X11 with an empty string, which focus_main_window skips.
  pending_startup_id_ = fitting.value_or(wayland ? startup_id.value_or("") : "");
}
void GtkApp::iconify_main_window() {
  (void)window_action([](GtkApp& app) { gtk_window_iconify(app.window()); });
}

void GtkApp::stick_main_window() {
  (void)window_action([](GtkApp& app) { gtk_window_stick(app.window()); });
}

// ---- desktop ----

void GtkApp::notify(std::string title, std::string body) {
  // Carries its own copies of title, body and product name, so it never touches the app, which may
  // be gone by the time a detached thread runs.
  auto work = [title = std::move(title), body = std::move(body), name = settings_.product_name] {
    // notify_init and the show call block on D-Bus: never on the main loop.
    if (!notify_is_initted() && !notify_init(name.c_str())) return;
    GObjectPtr<NotifyNotification> n = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    GErrorOut error;
    if (!notify_notification_show(n.get(), error.out()))
      std::fprintf(stderr, "harbrine: notification not shown: %s\n", error.message());
  };
  if (blocking_)
    blocking_(std::move(work));
  else
    std::thread(std::move(work)).detach();
}

// Blocks while the file manager is asked, so call it off the main thread.
Status GtkApp::reveal_path(const std::string& path) { return reveal_in_file_manager(path); }

// Only posts, so it works from other threads and during setup: gtk_main_quit needs a running loop,
// and the task waits for one.
void GtkApp::exit(int code) {
  post_main([this, code] { request_quit(code); });
}

void GtkApp::exit_into(std::filesystem::path target, std::vector<std::string> args) {
  post_main([this, target = std::move(target), args = std::move(args)]() mutable {
    if (quitting_) return;  // an exit already under way ends the process as asked
    // Stored before the quit; run() finds it after the loop and replaces the process instead of
    // returning.
    exec_after_exit_.emplace(std::move(target), std::move(args));
    request_quit(0);
  });
}

void GtkApp::display_lost() {
  std::fputs("harbrine: the connection to the display was lost\n", stderr);
  // Lost while the exit sequence ran (or after it): it finishes or has
  // finished on its own, with nothing left to ask of the display.
  if (!exit_delivered_) {
    // Set first, so a second report of the loss from inside the handler does not run it again.
    exit_delivered_ = true;
    if (run_handler_) run_handler_(*this, RunEvent::Exit);
  }
  // _exit skips the exit handlers and destructors, which might still talk to the dead display;
  // stdio therefore has to be flushed by hand.
  std::fflush(nullptr);
  _exit(1);
}

// For the main thread. The first call wins: after exit(3), a SIGTERM's exit(0) changes nothing and
// run() returns 3. quitting_ is set before the handler, so a quit asked for inside it returns at
// once. The handler is told but cannot prevent the exit.
void GtkApp::request_quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(*this, RunEvent::ExitRequested);
  gtk_main_quit();
}

// ---- paths ----

Result<std::string> GtkApp::app_config_dir() const {
  // The platform's result holds a path and ours a string, so the error is handed on in a new
  // result.
  auto dir = platform::app_config_dir(settings_.identifier);
  if (!dir) return fail(dir.error());
  return dir.value().string();
}

Result<std::string> GtkApp::app_data_dir() const {
  auto dir = platform::app_data_dir(settings_.identifier);
  if (!dir) return fail(dir.error());
  return dir.value().string();
}

}  // namespace harbrine::gtk
