// What the corpora, the index and the scanner read of the vault: a source's
// text, its state, a folder's entries; nothing when it is gone, cannot be
// read, or now leads out of the vault (a link put there). One file or
// folder like that is left out: it never fails a search of the whole vault.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/vault.h"

namespace nalto::search {

std::optional<std::string> read_source(const Vault& vault, const std::string& path);
std::optional<VaultStat> stat_source(const Vault& vault, const std::string& path);
std::optional<std::vector<VaultEntry>> list_source_folder(const Vault& vault, const std::string& path);

}  // namespace nalto::search
