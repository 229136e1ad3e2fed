/*
 * Gives tests a simulated bus and opens a device on it through the normal lookup by location. A
 * failed open is recorded as a test failure and yields null, so callers check the pointer.
 */
#pragma once
#include <memory>

#include "beacn/common.hpp"
#include "beacn/sim/sim_bus.hpp"
#include "beacn/sim/sim_clock.hpp"

// A simulated bus on an auto-advancing clock: time-outs pass at once.
struct SimRig {
    std::shared_ptr<beacn::sim::SimClock> clock = [] {
        auto c = std::make_shared<beacn::sim::SimClock>();
        c->set_auto_advance(true);
        return c;
    }();
    // Declared after the clock because it is built from it; members are initialised in declaration
    // order.
    std::shared_ptr<beacn::sim::SimBus> bus = std::make_shared<beacn::sim::SimBus>(clock);

    std::unique_ptr<beacn::BeacnAudioDevice> open(const std::shared_ptr<beacn::sim::SimDevice>& d) {
        bus->add(d);
        auto r = beacn::open_audio_device(*bus, beacn::location_of(d->description()));
        if (!r) {
            ADD_FAILURE() << r.error().text;
            return nullptr;
        }
        return std::move(*r);
    }
};
