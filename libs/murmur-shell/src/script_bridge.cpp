// The script-message bridge: a page's command messages in, one reply each out, and the
// routing of each message to a plug-in service or to the application's commands.
#include "internal.hpp"

namespace murmur::shell {

namespace {

// Must equal the detail after "::" in the signal name used by install_script_bridge.
constexpr const char* kHandlerName = "murmur";

// Data of the signal connection. The weak pointer keeps the connection from holding the window
// alive.
struct MessageTarget {
  std::weak_ptr<WindowImpl> window;
};

// Parses the message for its id first, so that even a malformed message or one for a closing
// window gets an answer. Returning TRUE claims the message; the answer itself may come later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  auto win = target->window.lock();
  auto app = win ? win->app.lock() : nullptr;
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // The reply object belongs to this message of this page: answering through it can never
  // reach another page, also after the page navigated away (then WebKit drops it).
  webkit_script_message_reply_ref(reply);
  // This reference and the one on the reply are carried by the send closure, which drops both once
  // the answer is out.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto parsed = protocol::parse_request(text);
  std::int64_t id = parsed ? parsed->id : parsed.error().id;
  // May be called from a thread other than the main one, as the notification service does: the
  // text is built there, and the JavaScript objects are touched only on the main thread.
  auto deliver = [reply, ctx, id](bool ok, std::string value_json) {
    std::string out = protocol::format_reply_text(id, ok, value_json);
    auto send = [reply, ctx, out = std::move(out)] {
      JSCValue* js = jsc_value_new_string(ctx, out.c_str());
      webkit_script_message_reply_return_value(reply, js);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    run_or_post_to_main(std::move(send));  // if the loop has ended there is nobody to answer
  };
  Responder responder = make_responder(parsed ? parsed->cmd : std::string("?"), deliver);
  if (!parsed) {
    responder.reject(parsed.error().message);
    return TRUE;
  }
  if (!win || !app) {
    responder.reject("window is closing");
    return TRUE;
  }
  app->handle_message(*win, text, std::move(responder), id);
  return TRUE;
}

}  // namespace

void install_script_bridge(const std::shared_ptr<WindowImpl>& w) {
  // The destroy callback frees the target when the handler is disconnected. Connecting comes
  // before registering, so no message can arrive while nobody listens.
  g_signal_connect_data(
      w->ucm, "script-message-with-reply-received::murmur", G_CALLBACK(on_script_message),
      new MessageTarget{w}, [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); },
      GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandlerName,
                                                                         nullptr);
}

// Parses the text itself and picks the route: plug-in commands go on to the grants check whatever
// the page's context, application commands need a local page.
void AppImpl::handle_message(WindowImpl& win, const std::string& text, Responder responder,
                             std::int64_t) {
  auto parsed = protocol::parse_request(text);
  if (!parsed) {
    responder.reject(parsed.error().message);
    return;
  }
  const char* uri = win.view ? webkit_web_view_get_uri(win.view) : nullptr;
  PageContext ctx = context_of(uri ? uri : "");
  if (auto pc = protocol::split_plugin_command(parsed->cmd)) {
    // The full command text goes along because the grants are checked against it, not against the
    // split halves.
    dispatch_plugin(win, std::move(*pc), std::move(parsed->args), std::move(responder), ctx,
                    parsed->cmd);
    return;
  }
  if (ctx != PageContext::Local) {
    // The application's commands are for its own pages only.
    responder.reject("Command " + parsed->cmd + " not allowed by ACL");
    return;
  }
  Invocation inv{handle(),  parsed->cmd, std::move(parsed->args),
                 win.label, win.label,   std::move(responder)};
  bool handled = false;
  try {
    // False means that no handler is set or that it does not know the command.
    handled = invoke && invoke(inv);
  } catch (const std::exception& e) {
    inv.responder.reject(std::string(e.what()));
    return;
  }
  // A handler may have moved the responder away to answer later, or have answered already; neither
  // case gets a second reply.
  if (!handled && inv.responder && !inv.responder.done())
    inv.responder.reject("Command " + inv.command + " not found");
}

void AppImpl::dispatch_plugin(WindowImpl& win, protocol::PluginCommand pc, Json args,
                              Responder responder, PageContext ctx, const std::string& full) {
  // The grants come before the service lookup, so a command without a grant is refused with the
  // grants' error whether or not its service exists.
  auto scopes = config.grants.check(full, win.label, win.label, ctx);
  if (!scopes) {
    responder.reject(scopes.error());
    return;
  }
  auto it = services.find(pc.service);
  PluginCall call{handle(),  pc.service,         pc.command,          std::move(args),
                  win.label, std::move(*scopes), std::move(responder)};
  bool handled = false;
  try {
    // An unknown service and a command its service does not know both end in the same "not found"
    // reply.
    handled = it != services.end() && it->second(call);
  } catch (const std::exception& e) {
    // The responder was moved into the call, so the rejection has to go through call.responder.
    call.responder.reject(std::string(e.what()));
    return;
  }
  if (!handled && call.responder && !call.responder.done())
    call.responder.reject("Command " + full + " not found");
}

}  // namespace murmur::shell
