// Sleep and wake from logind: its "PrepareForSleep" signal on the system bus (true
// before the machine sleeps, false after it woke), received on a thread of our own
// with its own main context, so the desktop window's loop is not involved.
#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/services.hpp"
#include "log/threads.hpp"

namespace bnk::platform {

namespace {

// The first subscription starts the thread, which then lives until destruction. m_ guards the
// handler map and the start; handlers run on the signal thread without it.
class LogindPower final : public PowerEvents {
public:
    ~LogindPower() override {
        std::unique_lock lk(m_);
        if (loop_) {
            GMainLoop* loop = loop_;
            // Released before the join, because a delivery in progress may still need m_ to
            // finish. A handler must not destroy this object, as the thread would then be joining
            // itself.
            lk.unlock();
            // Quitting from another thread is safe; the loop's own thread cleans up.
            g_main_context_invoke(
                context_, [](gpointer p) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(p));
                    return G_SOURCE_REMOVE;
                },
                loop);
            if (thread_.joinable()) thread_.join();
        }
    }

    // Ids count up from 1 and are not reused, so an old handle cannot remove a newer handler.
    Result<std::uint64_t> subscribe(Handler handler) override {
        std::unique_lock lk(m_);
        if (auto s = start_locked(lk); !s) return fail("logind's sleep signal: " + s.error());
        const std::uint64_t id = next_++;
        handlers_[id] = std::make_shared<Handler>(std::move(handler));
        return id;
    }

    // An unknown handle is ignored. A delivery that has already copied its list can still call the
    // handler after this returns.
    void unsubscribe(std::uint64_t handle) override {
        std::lock_guard g(m_);
        handlers_.erase(handle);
    }

private:
    // Called with m_ held through lk. An unreachable bus is remembered and answered again on later
    // calls, whereas a thread that could not start is tried anew.
    Status start_locked(std::unique_lock<std::mutex>& lk) {
        if (loop_) return {};
        if (!error_.empty()) return fail(error_);
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
        if (!bus) {
            error_ = std::string("the system bus is not reachable: ") + (err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return fail(error_);
        }
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        bool ready = false;
        try {
            thread_ = crash::start_thread("bnk-power", [this, bus, &ready] {
                // This also makes the thread the context's owner, so a quit asked for from outside
                // is queued and runs inside the loop, even if it comes just before
                // g_main_loop_run.
                g_main_context_push_thread_default(context_);
                // Subscribed here so the signal is delivered in this thread's context.
                const guint sub = g_dbus_connection_signal_subscribe(
                    bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                    "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindPower::on_signal, this,
                    nullptr);
                {
                    std::lock_guard g(m_);
                    ready = true;
                }
                cv_.notify_all();
                g_main_loop_run(loop_);
                g_dbus_connection_signal_unsubscribe(bus, sub);
                g_main_context_pop_thread_default(context_);
                g_object_unref(bus);
                g_main_loop_unref(loop_);
                g_main_context_unref(context_);
            });
        } catch (const std::system_error& e) {
            g_object_unref(bus);
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
            // A null loop_ is what marks "not started" for the destructor and the next subscribe.
            loop_ = nullptr;
            context_ = nullptr;
            return fail(std::string("could not start the power thread: ") + e.what());
        }
        // The wait lets go of m_, which the new thread needs to set ready. It also keeps ready, a
        // local of this call, alive until that write is done.
        cv_.wait(lk, [&] { return ready; });
        return {};
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        // Checked first, since g_variant_get requires the value to match its format string.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<LogindPower*>(data)->deliver(sleeping ? kPowerSuspend : kPowerResumeSuspend);
    }

    // Copies the handlers under the lock and calls them after releasing it, so a handler may
    // itself subscribe or unsubscribe. The shared pointers keep one alive if it is erased
    // meanwhile.
    void deliver(std::uint32_t type) {
        std::vector<std::shared_ptr<Handler>> hs;
        {
            std::lock_guard g(m_);
            for (const auto& [id, h] : handlers_) hs.push_back(h);
        }
        for (const auto& h : hs) (*h)(type);
    }

    std::mutex m_;
    std::condition_variable cv_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::string error_;
    std::map<std::uint64_t, std::shared_ptr<Handler>> handlers_;
    std::uint64_t next_ = 1;
};

}  // namespace

std::unique_ptr<PowerEvents> make_logind_power() { return std::make_unique<LogindPower>(); }

}  // namespace bnk::platform
