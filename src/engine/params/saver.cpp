#include "engine/params/saver.hpp"

#include <algorithm>

#include "crash/log.hpp"
#include "crash/threads.hpp"
#include "engine/engine_shared.hpp"

namespace bnk::engine {

ParamsSaver::ParamsSaver(SaveFn save, std::shared_ptr<platform::Clock> clock, platform::Nanos gather)
    : save_(std::move(save)), clock_(std::move(clock)), gather_(gather) {
    thread_ = crash::start_thread("bnk-engine-save", [this] { run(); });
}

ParamsSaver::~ParamsSaver() { stop(); }

void ParamsSaver::request(const EngineParams& params) {
    {
        std::lock_guard g(m_);
        pending_ = params;
        ++requested_;
    }
    cv_.notify_all();
}

void ParamsSaver::flush() {
    std::unique_lock lk(m_);
    const auto want = requested_;
    ++flushing_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= want || !thread_.joinable(); });
    --flushing_;
}

void ParamsSaver::stop() {
    {
        std::lock_guard g(m_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Anything that arrived after the thread's last look is still written.
    std::optional<EngineParams> last;
    {
        std::lock_guard g(m_);
        last = std::move(pending_);
        pending_.reset();
    }
    if (last) {
        if (auto r = save_(*last); !r) log::warn(kEngineLog, "engine: could not save settings: {}", r.error());
        writes_.fetch_add(1);
        std::lock_guard g(m_);
        done_ = requested_;
    }
    cv_.notify_all();
}

void ParamsSaver::run() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return pending_.has_value() || stopping_; });
        if (!pending_) return;
        // The changes that follow within the moment go into the same write.
        if (clock_ && gather_.count() > 0)
            clock_->wait_for(lk, cv_, gather_, [&] { return stopping_ || flushing_ > 0; });
        EngineParams p = std::move(*pending_);
        pending_.reset();
        const auto upto = requested_;
        lk.unlock();
        if (auto r = save_(p); !r) log::warn(kEngineLog, "engine: could not save settings: {}", r.error());
        writes_.fetch_add(1);
        lk.lock();
        done_ = std::max(done_, upto);
        cv_.notify_all();
        if (stopping_ && !pending_) return;
    }
}

}  // namespace bnk::engine
