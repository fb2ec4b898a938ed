// Many names looked up in one manifest: the first column of each name, found
// through a map built once, so a lookup per requested column stays linear.
#pragma once

#include <string_view>
#include <unordered_map>

#include "io/native/manifest.h"

namespace dravik {

class ManifestIndex {
public:
    explicit ManifestIndex(const Manifest& m) : m_(m) {
        first_.reserve(m.columns.size());
        for (size_t i = 0; i < m.columns.size(); ++i) first_.emplace(m.columns[i].name, i);
    }
    // As Manifest::find: the first column with this name, or null.
    const ManifestColumn* find(std::string_view name) const {
        auto it = first_.find(name);
        return it == first_.end() ? nullptr : &m_.columns[it->second];
    }

private:
    const Manifest& m_;
    std::unordered_map<std::string_view, size_t> first_;
};

}  // namespace dravik
