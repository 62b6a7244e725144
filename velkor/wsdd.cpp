// WS-Discovery requests (see wsdd.h).
#include "wsdd.h"

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint8_t> _wsdd_request_hello{0};
std::atomic<uint8_t> _wsdd_request_bye{0};
std::atomic<uint8_t> _wsdd_request_metadata_update{0};
std::atomic<uint8_t> _wsdd_request_discovery_mode_update{0};
} // namespace

void wsdd_request_hello() { _wsdd_request_hello.store(1); }
void wsdd_request_bye() { _wsdd_request_bye.store(1); }
void wsdd_increment_metadata_version() { _wsdd_request_metadata_update.store(1); }
void wsdd_discovery_mode_updated() { _wsdd_request_discovery_mode_update.store(1); }

bool wsdd_take_hello_request() { return _wsdd_request_hello.exchange(0) != 0; }
bool wsdd_take_bye_request() { return _wsdd_request_bye.exchange(0) != 0; }
bool wsdd_take_metadata_update_request() { return _wsdd_request_metadata_update.exchange(0) != 0; }
bool wsdd_take_discovery_mode_update_request() { return _wsdd_request_discovery_mode_update.exchange(0) != 0; }
