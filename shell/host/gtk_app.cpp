#include "shell/host/gtk_app.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/assets.h"
#include "shell/host/router.h"

namespace qw::shell::host {

namespace {

// Runs `fn` on the main thread (soon, from the event loop), from any thread.
void on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (...) {
          // Nothing from GTK's side can take an exception; the one reply is lost.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A page request waiting for its answer. The WebKit objects are only touched and released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

std::shared_ptr<PendingReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return std::shared_ptr<PendingReply>(new PendingReply{reply, context}, [](PendingReply* p) {
    on_main_thread([p] {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
  });
}

// From this size on a reply's script value is made in a context of its own (below); a context and its
// engine take about a millisecond to make, against tens for such a reply.
constexpr std::size_t kOwnContextReply = std::size_t{1} << 20;

Reply reply_through(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](Result<ReplyData> outcome) {
    if (pending->answered.exchange(true)) return;
    std::string text = reply_envelope(outcome);
    on_main_thread([pending, text = std::move(text)] {
      // The reply is copied out of its script value as it is returned, so the value is garbage at once. A
      // big one (a whole fans list is tens of MB, twice that as the engine's two-byte string) is made in a
      // script context and engine of its own, which end here and free it; in the context the page's
      // message came with it would stay until that engine's next collection, which only allocation there
      // brings, and the program held one to four of them at any time.
      JSCContext* own = text.size() >= kOwnContextReply ? jsc_context_new() : nullptr;
      JSCValue* value = jsc_value_new_string(own ? own : pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      if (own) g_object_unref(own);
    });
  };
}

bool own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::string caption) : caption_(std::move(caption)) {}

  bool message_box(std::string_view text, bool ask) override {
    std::string body(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                               "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption_.c_str());
    // The texts tell the user to press 是 or 否, so the buttons say exactly that whatever the locale.
    if (ask) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "是", GTK_RESPONSE_YES);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "否", GTK_RESPONSE_NO);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    }
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return ask && response == GTK_RESPONSE_YES;
  }

  void save_dialog(std::string_view suggested_name, const FileFilter& filter, SaveAnswer answer) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    gtk_file_filter_add_pattern(f, ("*." + filter.extension).c_str());
    gtk_file_chooser_add_filter(fc, f);  // takes the floating reference
    gtk_file_chooser_set_current_name(fc, std::string(suggested_name).c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* heap = new SaveAnswer(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<SaveAnswer> ans(static_cast<SaveAnswer*>(data));
                       Result<std::optional<std::string>> outcome = std::optional<std::string>();
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                         char* path = file ? g_file_get_path(file) : nullptr;
                         if (path) {
                           outcome = std::optional<std::string>(path);
                         } else {
                           outcome = fail(std::string("选的位置不是本机上的文件"));
                         }
                         g_free(path);
                         if (file) g_object_unref(file);
                       }
                       g_object_unref(d);
                       (*ans)(std::move(outcome));
                     }),
                     heap);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  std::string caption_;
};

class ExecProcess final : public Process {
 public:
  ExecProcess(std::string executable, std::vector<std::string> argv)
      : executable_(std::move(executable)), argv_(std::move(argv)) {}

  std::string restart() override {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(executable_.c_str(), args.data());
    return std::error_code(errno, std::generic_category()).message();
  }

 private:
  std::string executable_;
  std::vector<std::string> argv_;
};

}  // namespace

struct GtkApp::Impl {
  GtkApp* app = nullptr;
  GtkDialogs dialogs;
  ExecProcess process;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;

  Impl(GtkApp* a, const GtkAppOptions& o) : app(a), dialogs(o.product_name), process(o.executable, o.argv) {}

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    ServedAsset served = serve_asset(webkit_uri_scheme_request_get_uri(request));
    GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status),
                                          served.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Reply answer = reply_through(hold_reply(reply, jsc_value_get_context(value)));
    // Only the program's own pages in the main window may use the commands; the navigation lock keeps the
    // window on them, and this check refuses whatever got there anyway.
    if (!self->view || !own_page(webkit_web_view_get_uri(self->view))) {
      answer(fail(std::string("这个页面不能用页面命令")));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      answer(fail(std::string("页面命令的格式不对")));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    route_message(self->app->handler_, message, answer);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view u = uri ? uri : "";
      if (own_page(uri) || u == "about:blank" || u == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_widget_destroy(self->window);
    return TRUE;
  }

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "qingwu");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }
};

GtkApp::GtkApp(GtkAppOptions options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(this, options_);
}

GtkApp::~GtkApp() = default;

Result<std::unique_ptr<GtkApp>> GtkApp::create(GtkAppOptions options) {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error && error->message ? error->message : "没有可用的显示器";
    if (error) g_error_free(error);
    return fail(why);
  }
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(options)));
}

Dialogs& GtkApp::dialogs() { return impl_->dialogs; }
Process& GtkApp::process() { return impl_->process; }

int GtkApp::run() {
  if (setup_) {
    Status ok = setup_(*this);
    if (!ok) {
      std::fprintf(stderr, "程序没能启动：%s\n", ok.error().c_str());
      return 1;
    }
  }
  if (impl_->window) gtk_main();
  return 0;
}

Status GtkApp::create_window(const WindowSpec& spec) {
  if (impl_->window) return fail(std::string("主窗口已经有了"));
  const MainWindowOptions& o = spec.options;

  std::error_code ec;
  std::string data_dir = std::filesystem::absolute(spec.data_dir, ec).string();
  if (ec) data_dir = spec.data_dir;
  std::string cache_dir = (std::filesystem::path(data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  impl_->context = context;

  webkit_web_context_register_uri_scheme(context, "qw", Impl::on_scheme_request, impl_.get(), nullptr);
  // Secure, so that modules, dynamic import and the clipboard work on our own pages.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qw");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qw");
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(std::string(page_api_script()).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler_name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(Impl::on_message), impl_.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", content, "settings", settings,
                                                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                                   nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  impl_->view = view;
  GdkRGBA background{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "create", G_CALLBACK(Impl::on_create), impl_.get());
  g_signal_connect(view, "close", G_CALLBACK(Impl::on_close), impl_.get());
  gtk_widget_set_size_request(view_widget, o.min_width, o.min_height);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_widget_set_name(window, std::string(o.label).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GtkCssProvider* css = gtk_css_provider_new();
  char css_text[128];
  std::snprintf(css_text, sizeof css_text, "window { background-color: rgba(%d,%d,%d,%.3f); }", o.background.r,
                o.background.g, o.background.b, o.background.a / 255.0);
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (auto logo = read_asset("/logo.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->data()), logo->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window), icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->window = nullptr;
                     self->view = nullptr;
                     gtk_main_quit();
                   }),
                   impl_.get());
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  std::string page = std::string(kAppOrigin) + "/" + std::string(o.page);
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show_all(window);
  return {};
}

}  // namespace qw::shell::host
