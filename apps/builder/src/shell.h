// The builder as the shared start runs it (shell/run_app.h): its name,
// flags, port, front-end folder and window.
//
//   workflow-builder                       the window
//   workflow-builder --headless | --serve  the API alone in the foreground on
//                                          127.0.0.1 at
//                                          $WORKFLOW_BUILDER_API_PORT or 8766
//   workflow-builder --browser             the API and its page there, for
//                                          the user's own browser
#pragma once

#include "shell/run_app.h"

namespace nalto::builder {

const shell::AppDescription& description();

}  // namespace nalto::builder
