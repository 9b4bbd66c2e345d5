/*
 * Looks for the display module in two places relative to the executable and calls its entry point
 * to get a display_stack.
 */
#include "run/display_loader.h"

#include <filesystem>
#include <system_error>

#include <dlfcn.h>

namespace {

std::filesystem::path program_folder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::unique_ptr<display_stack> load_display_stack(std::string& problem)
{
    const std::filesystem::path folder = program_folder();
    problem.clear();
    for (const std::filesystem::path& candidate :
         {folder / DISPLAY_MODULE_NAME, folder / DISPLAY_MODULE_FROM_PROGRAM / DISPLAY_MODULE_NAME}) {
        // Only a missing file leads on to the next place; one that exists but cannot be used ends
        // the search with its own message.
        if (!std::filesystem::exists(candidate)) continue;
        // RTLD_NOW resolves the functions here, so a missing one is reported now and not in the
        // middle of a run.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            problem = dlerror();
            return nullptr;
        }
        auto* entry = reinterpret_cast<display_stack_entry*>(dlsym(module, display_stack_entry_name));
        if (!entry) {
            problem = candidate.string() + " has no " + display_stack_entry_name;
            return nullptr;
        }
        // The module is not closed, because the returned object's code lives in it.
        return std::unique_ptr<display_stack>(entry());
    }
    problem = "neither " + (folder / DISPLAY_MODULE_NAME).string() + " nor " +
              (folder / DISPLAY_MODULE_FROM_PROGRAM / DISPLAY_MODULE_NAME).lexically_normal().string() + " exists";
    return nullptr;
}
