// Hub arguments and results of the server connection written and read through the contract table.
// Stateless; safe from any thread.
#pragma once

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/signalr/HubConnection.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace Velmorant::Cli::Daemon::Services {

template <class T>
Core::RawJson Argument(const T& value) {
    return Core::RawJson::Adopt(Core::VelmorantJsonContext::Hub().For<T>().Serialize(value));
}

template <class T>
T ReadArgument(const Platform::SignalR::HubArguments& arguments, std::size_t index) {
    return Core::VelmorantJsonContext::Hub().For<T>().Deserialize(arguments[index].Text());
}

inline Core::List<Core::Text> TextList(const std::vector<std::string>& items) {
    std::vector<Core::Text> texts(items.begin(), items.end());
    return Core::MakeList(std::move(texts));
}

}  // namespace Velmorant::Cli::Daemon::Services
