// Start-up module: builds the application, its set-up hook, second start
// and exit, and the command handler. Included by main, the harness and their
// tests only; services take the install folder from system/install_paths.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace zl {

// Start-up: builds the application and runs it until the process leaves.
// `adjust` lets a test program change the desktop configuration first.
int run_application(int argc, char** argv, const std::function<void(DesktopConfig&)>& adjust = {});

// The set-up hook, run once when the loop is ready and the windows exist.
void setup_application(const AppHandlePtr& app);
// The application's command handler: handled, or declined unanswered.
bool dispatch_command(Invocation&& invocation);
// How the set-up hook starts its threads (detached); tests run them inline.
std::function<void(std::function<void()>)>& startup_thread_spawner();
// Start-up thread bodies: the device managers, then the sensor library.
void init_device_managers_thread();
void start_hardware_collection_thread(AppHandlePtr handle);
// A second start of the executable: bring the main window forward.
void on_second_instance(const AppHandlePtr& app, const std::vector<std::string>& argv,
                        const std::string& cwd);
// Run events of the loop; acts on Exit only.
void on_app_exit(const AppHandlePtr& app, RunEvent event);

}  // namespace zl
