// This program instance's private folder for temporary work (the office's private copies, its
// own temporary folder, the pipeline's intermediate PDFs), and the sweep of the folders that
// instances which ended without cleaning up left behind.
#pragma once

#include <filesystem>
#include <string>

namespace config {

// "<pid>-<random hex>": names this program instance, its work folder, and the register rows
// it has under way. Stable for the life of the process. Throws nothing.
const std::string& instance_id();

// <system temporary folder>/selloria-<uid>/<instance_id>, owner-only, created on the first
// call. A lock held on <instance_id>.lock beside it from before the folder exists until the
// process ends tells other instances that this one is alive. Throws std::runtime_error with
// Spanish text when the folder cannot be made (or the parent is not ours).
const std::filesystem::path& work_folder();

// True while the program instance of that id is running (it holds its lock). Throws nothing.
bool instance_alive(const std::string& id);

// Removes the work folders (and lock files) of instances that are no longer running; returns
// how many were removed. Throws nothing.
int sweep_work_folders();

// Removes this instance's work folder and lock, if it made them; at a normal exit. Throws
// nothing.
void remove_work_folder();

}  // namespace config
