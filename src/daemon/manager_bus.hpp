#pragma once
// A connection to systemd's manager over sd-bus: its private socket first, which stays
// up while the system bus itself goes down at shutdown (root only), then the system bus.

#include <functional>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "core/error.hpp"

namespace zarn {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using ManagerBus = std::unique_ptr<sd_bus, BusUnref>;

// Asks `ask` on each way to the manager in turn until one answers; fails with `what`
// and why each way did not. Calls are bounded to two seconds each.
template <class T>
Result<T> ask_manager(const std::string& what, const std::function<Result<T>(sd_bus*)>& ask);

// The ways, in order: the private socket, then the system bus.
Result<ManagerBus> open_manager_private();
Result<ManagerBus> open_manager_system();

inline constexpr std::uint64_t manager_answer_bound_usec = 2'000'000;

template <class T>
Result<T> ask_manager(const std::string& what, const std::function<Result<T>(sd_bus*)>& ask) {
    std::vector<std::string> causes;
    for (auto open : {open_manager_private, open_manager_system}) {
        Result<ManagerBus> bus = open();
        if (!bus) {
            causes.push_back(bus.error().message);
            continue;
        }
        sd_bus_set_method_call_timeout(bus->get(), manager_answer_bound_usec);
        Result<T> answer = ask(bus->get());
        if (answer) return answer;
        causes.push_back(answer.error().message);
    }
    return fail(Error{.message = what, .causes = causes});
}

}  // namespace zarn
