#include "operator/src/api.h"

namespace nalto::op {

void register_catalogue_routes(http::App&, std::shared_ptr<AppState>) {}

}  // namespace nalto::op
