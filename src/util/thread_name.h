// Names for the system's threads, shown by ps -L and top -H, in /proc/<pid>/task/<tid>/comm
// and in profiles. The kernel keeps the first 15 bytes.
#pragma once

#include <string_view>
#include <thread>

namespace zududor::util {

void name_thread(std::thread& thread, std::string_view name);
void name_this_thread(std::string_view name);

}  // namespace zududor::util
