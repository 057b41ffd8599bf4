// The operator as the shared start runs it (shell/run_app.h), and its one
// mode of its own:
//
//   workflow-operator                    the service on a background
//                                        thread, its page in a native
//                                        window with the picker bridge
//   workflow-operator --permission-mcp   the permission relay server on
//                                        standard input and output
//   workflow-operator --headless         the API alone, in the foreground,
//                                        on 127.0.0.1 at
//                                        $WORKFLOW_OPERATOR_API_PORT or 8765
//   workflow-operator --browser          the API and the page, in the
//                                        foreground on the same port, for
//                                        the user's own browser
#pragma once

#include <string>
#include <vector>

#include "shell/run_app.h"

namespace nalto::op {

inline constexpr const char* kApiUrlEnv = "WORKFLOW_OPERATOR_API_URL";
inline constexpr const char* kFrontendDistEnv = "WORKFLOW_OPERATOR_FRONTEND_DIST";
inline constexpr const char* kHeadlessFlag = "--headless";

const shell::AppDescription& description();

// The process entry: the relay server for --permission-mcp, otherwise
// shell::run_app in the mode the arguments ask for.
int main_entry(const std::vector<std::string>& args);

namespace detail {

// Sets WORKFLOW_OPERATOR_API_URL to "http://127.0.0.1:<port>" in this
// process's environment, replacing an earlier value, so that every process
// started afterwards (the claude CLI and, through it, the relay server)
// reaches the service. The shell calls it before the service is built.
void export_api_url(int port);

// Whether the arguments after the program name hold `flag` anywhere.
bool has_flag(const std::vector<std::string>& args, const std::string& flag);

}  // namespace detail

}  // namespace nalto::op
