#pragma once
// The names in use in this process: one process-wide list of names (a file-transfer receive
// job puts the name of the resume folder it works in there, and takes it out again when it
// ends), so that a second job sees that folder as busy. Safe to use from every thread.
#include <chrono>
#include <stop_token>
#include <string_view>

namespace zv::host {

// Adds `name` to the names in use (a name may be there more than once).
void register_active_name(std::string_view name);
// Adds `name` once no entry equals it, waiting up to `wait` for its holder to take it out;
// false (nothing added) when it is still in use then, or when `stop` is requested first.
bool register_active_name_when_free(std::string_view name, std::chrono::milliseconds wait,
                                    std::stop_token stop = {});
// Whether `name` is in use.
bool active_name_in_use(std::string_view name);
// Removes every entry equal to `name` and wakes those waiting for it; the other entries keep
// their order. A name that is not there changes nothing.
void unregister_active_name(std::string_view name);

}  // namespace zv::host
