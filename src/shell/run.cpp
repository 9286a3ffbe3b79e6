/*
 * Starts the program. It registers the plug-ins and the command handler on the builder, builds the
 * application context on its own thread and builds the app from it. It then ends the process with
 * the event loop's result. Each failure prints one line to standard error and ends the process.
 */
#include "shell/shell.hpp"

#include "lib/activate.hpp"
#include "lib/context_thread.hpp"
#include "lib/dispatch.hpp"

#include <cstdio>
#include <memory>

namespace tessary {

void run() {
    auto builder = shell::make_builder();
    builder->add_plugin(shell::single_instance_plugin(activate_existing_instance));
    builder->add_plugin(shell::http_plugin());
    builder->add_plugin(shell::shell_plugin());
    builder->set_command_handler(dispatch_command);

    auto built = build_context_on_thread(build_app_context, embedded_ui_assets());
    if (auto* failure = std::get_if<ContextThreadFailure>(&built)) {
        // Exits with 1 when the thread itself could not start, and with kContextFailureExit when
        // building the context failed.
        if (failure->thread_not_created) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", failure->description.c_str());
            shell::end_process(1);
        }
        std::fprintf(stderr, "tessary: the generated application context failed during creation\n");
        shell::end_process(kContextFailureExit);
    }

    auto app = builder->build(std::move(std::get<AppContext>(built)));
    if (auto* error = std::get_if<std::string>(&app)) {
        std::fprintf(stderr, "error while running the tessary application: %s\n", error->c_str());
        shell::end_process(1);
    }
    shell::end_process(std::get<std::unique_ptr<shell::App>>(app)->run());
}

}  // namespace tessary
