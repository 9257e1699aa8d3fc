// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>

// Everything below root that a run could change, without following links:
// one line per node with its type, permission bits, size (files) or link
// target (links), keyed by path relative to root. Nodes at or below the
// relative path skip are left out, so a scratch directory can be compared
// before and after a run while its staging directory is allowed to change.
std::map<std::string, std::string> record_tree(const std::string& root, const std::string& skip = "");
