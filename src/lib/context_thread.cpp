/*
 * Builds the application context on its own pthread with a chosen stack size, then joins it. A
 * thread that could not be created, or a build that threw, comes back as a ContextThreadFailure.
 */
#include "lib/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace tessary {

namespace {

struct ContextJob {
    std::function<AppContext(EmbeddedAssets)> build;
    EmbeddedAssets assets;
    std::optional<AppContext> result;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "app-context");
    try {
        job->result = job->build(std::move(job->assets));
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

}  // namespace

std::variant<AppContext, ContextThreadFailure> build_context_on_thread(
    std::function<AppContext(EmbeddedAssets)> build, EmbeddedAssets assets, std::size_t stack_size) {
    ContextJob job{std::move(build), std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
    // The attributes are destroyed whether or not creation worked; rc keeps the first failing
    // call's error, from either setstacksize or create.
    pthread_attr_destroy(&attr);
    if (rc != 0) return ContextThreadFailure{true, std::strerror(rc)};
    // The job lives on this stack, so the join must come before reading the result.
    pthread_join(thread, nullptr);
    if (!job.result) return ContextThreadFailure{false, {}};
    return std::move(*job.result);
}

}  // namespace tessary
