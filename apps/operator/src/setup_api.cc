#include "operator/src/api.h"

namespace nalto::op {

void register_setup_routes(http::App&, std::shared_ptr<AppState>) {}

}  // namespace nalto::op
