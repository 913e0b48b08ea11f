// What the launcher asks of the system: its own path, arguments, environment.
#pragma once

#include <string>
#include <vector>

namespace quavora::SysInfo {

// The process arguments, saved by main before the start-up runs.
void setCommandArgs(int argc, char** argv);

// The saved arguments from index 1, without those that begin with "-psn_".
std::vector<std::string> getCommandArgs();

// Absolute path of the running executable.
std::string getProcessModulePath();

// The target of `path` when it is a symbolic link (relative targets are taken
// against the link's folder), otherwise `path`.
std::string getRealPath(const std::string& path);

// The variable's value; raises "getenv(<name>) failed. Variable not set".
std::string getEnvVariable(const std::string& name);
std::string getEnvVariable(const std::string& name, const std::string& defaultValue);
bool isEnvVariableSet(const std::string& name);

}  // namespace quavora::SysInfo
