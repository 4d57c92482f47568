// KeyedLocks: one lock (or any default-constructed state kept with it) per key, made on first use
// and let go when the last holder releases it, so a table keyed by names from outside does not
// grow for the life of the process. Thread-safe; the table must outlive every handle.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace Platform::Async {

template <typename Lock>
class KeyedLocks {
    struct Entry {
        Lock Value;
        std::size_t Holders = 0;
    };
    using Map = std::map<std::string, Entry, std::less<>>;

public:
    // Keeps its key's entry alive; move-only.
    class Handle {
    public:
        Handle(Handle&& other) noexcept : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}
        Handle& operator=(Handle&&) = delete;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() {
            if (table_ != nullptr) table_->Release(entry_);
        }

        Lock& operator*() const noexcept { return entry_->second.Value; }
        Lock* operator->() const noexcept { return &entry_->second.Value; }

    private:
        friend class KeyedLocks;
        Handle(KeyedLocks* table, typename Map::iterator entry) noexcept : table_(table), entry_(entry) {}

        KeyedLocks* table_;
        typename Map::iterator entry_;
    };

    KeyedLocks() = default;
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    [[nodiscard]] Handle For(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto entry = entries_.find(key);
        if (entry == entries_.end()) entry = entries_.try_emplace(std::string(key)).first;
        ++entry->second.Holders;
        return Handle(this, entry);
    }

    // Keys held now.
    [[nodiscard]] std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    void Release(typename Map::iterator entry) noexcept {
        std::lock_guard lock(mutex_);
        if (--entry->second.Holders == 0) entries_.erase(entry);
    }

    mutable std::mutex mutex_;
    Map entries_;
};

}  // namespace Platform::Async
