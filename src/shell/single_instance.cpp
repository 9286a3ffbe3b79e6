// The single-instance guard, keyed by the identifier per graphical session. It needs no
// D-Bus: the running copy holds a lock file and listens on a Unix socket beside it, in the
// user's private runtime folder; a later start that cannot take the lock hands over through
// the socket, with its startup or activation token, so the window may take the focus.

#include "lib/single_instance_guard.hpp"
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tessary::shell {

namespace {

constexpr std::size_t kMaxHandOver = 64 * 1024;
constexpr auto kReachTimeout = std::chrono::seconds(3);
// Out of descriptors: the pending starts stay queued and are tried again after this pause.
constexpr guint kAcceptPauseMs = 250;

// Lets the next present of a window use the later start's token, as GTK does for an
// activation of its own application; false when the start brought none for this display.
bool take_token(const instance::HandOver& h) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && !h.startup_id.empty()) {
        gdk_x11_display_set_startup_notification_id(display, h.startup_id.c_str());
        return true;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        const std::string& token = h.activation_token.empty() ? h.startup_id : h.activation_token;
        if (!token.empty()) {
            gdk_wayland_display_set_startup_notification_id(display, token.c_str());
            return true;
        }
    }
#endif
    return false;
}

// Ends the launcher's startup feedback for the later start.
void startup_complete(const instance::HandOver& h) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display) && !h.startup_id.empty()) {
        gdk_notify_startup_complete_with_id(h.startup_id.c_str());
    }
#else
    (void)h;
#endif
}

class SingleInstancePlugin;

struct Incoming {
    SingleInstancePlugin* plugin;
    int fd;
    std::string data;
    guint watch = 0;
    guint timer = 0;
};

class SingleInstancePlugin : public Plugin {
public:
    // Taken now: GDK reads the tokens from the environment, and removes them, when it opens
    // the display, which is before any plug-in is set up.
    explicit SingleInstancePlugin(SingleInstanceCallback cb)
        : callback_(std::move(cb)), this_start_(instance::this_start_hand_over()) {}

    std::string name() const override { return "single-instance"; }

    std::optional<std::string> setup(Application& app, const AppContext& context) override {
        app_ = &app;
        const auto& id = context.package.identifier;
        std::string error;
        auto folder = instance::guard_folder(g_getenv("XDG_RUNTIME_DIR"), getuid(), g_get_tmp_dir(), id, error);
        if (!folder) return error;
        GdkDisplay* display = gdk_display_get_default();
        auto paths = instance::guard_paths(*folder, id,
                                           instance::session_key(display ? gdk_display_get_name(display) : ""));
        auto lock = instance::take_lock(paths.lock);
        if (lock.outcome == instance::LockOutcome::held_elsewhere) {
            // A later start: hand over, give the running copy a bounded time, end with 0 either way.
            instance::send_hand_over(paths.socket, instance::encode_hand_over(this_start_),
                                     std::chrono::steady_clock::now() + kReachTimeout);
            end_process(0);
        }
        if (lock.outcome == instance::LockOutcome::failed) return lock.error;
        lock_fd_ = lock.fd;
        listen_fd_ = instance::listen_for_hand_overs(paths.socket, error);
        if (listen_fd_ < 0) return error;
        watch();
        return std::nullopt;
    }

    bool handle(PluginCall&) override { return false; }

private:
    void watch() { g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this); }

    static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<SingleInstancePlugin*>(data);
        auto accepted = instance::accept_hand_overs(fd, getuid());
        for (int client : accepted.clients) {
            auto* in = new Incoming{self, client, {}};
            in->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_data, in);
            in->timer = g_timeout_add_seconds(2, on_timeout, in);
        }
        if (!accepted.back_off) return G_SOURCE_CONTINUE;
        // The listening socket stays readable while the failure lasts: stop watching it for a
        // moment rather than run the loop flat out.
        g_timeout_add(kAcceptPauseMs, +[](gpointer d) -> gboolean {
            static_cast<SingleInstancePlugin*>(d)->watch();
            return G_SOURCE_REMOVE;
        }, self);
        return G_SOURCE_REMOVE;
    }

    static void finish(Incoming* in, bool complete) {
        g_source_remove(in->timer);
        close(in->fd);
        auto hand_over = complete ? instance::decode_hand_over(in->data) : std::nullopt;
        if (hand_over) {
            auto& shell = current_shell();
            shell.hand_over_without_token = !take_token(*hand_over);
            if (in->plugin->callback_) {
                in->plugin->callback_(*in->plugin->app_, hand_over->args, hand_over->cwd);
            }
            shell.hand_over_without_token = false;
            startup_complete(*hand_over);
        }
        delete in;
    }

    static gboolean on_data(gint fd, GIOCondition, gpointer data) {
        auto* in = static_cast<Incoming*>(data);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                in->data.append(buf, static_cast<std::size_t>(n));
                if (in->data.size() > kMaxHandOver) {
                    finish(in, false);
                    return G_SOURCE_REMOVE;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            finish(in, n == 0);
            return G_SOURCE_REMOVE;
        }
    }

    static gboolean on_timeout(gpointer data) {
        auto* in = static_cast<Incoming*>(data);
        g_source_remove(in->watch);
        in->timer = 0;
        close(in->fd);
        delete in;
        return G_SOURCE_REMOVE;
    }

    SingleInstanceCallback callback_;
    instance::HandOver this_start_;
    Application* app_ = nullptr;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback on_later_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_later_start));
}

}  // namespace tessary::shell
