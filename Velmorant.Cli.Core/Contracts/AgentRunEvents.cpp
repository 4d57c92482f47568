// The agent-run event envelope. Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Contracts/AgentRunEvents.hpp"

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

namespace Velmorant::Cli::Core {

Platform::Json::JsonNode MakeAgentRunEventEnvelope(const AgentRunEventData& data) {
    return std::visit(
        [](const auto& record) {
            using Record = typename std::decay_t<decltype(record)>::element_type;
            // The data record is found by its type; its short name is the event type.
            const auto contract = ContractFor<Ref<Record>>();
            auto envelope = Platform::Json::JsonNode::MakeObject();
            envelope.Set("event_type",
                         Platform::Json::JsonNode(std::string(Platform::Json::ContractOf<Record>::ShortName)));
            envelope.Set("data", contract.SerializeToNode(record));
            return envelope;
        },
        data);
}

std::string SerializeAgentRunEvent(const AgentRunEventData& data) {
    Platform::Json::WriterOptions options;
    options.Escape = VelmorantJsonContext::OwnProfile().Escape;
    return MakeAgentRunEventEnvelope(data).ToJson(options);
}

}  // namespace Velmorant::Cli::Core
