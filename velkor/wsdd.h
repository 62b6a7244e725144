// WS-Discovery of velkor: the requests that the device service raises when scopes or the
// discovery mode change. Each is one atomic flag, set by the request workers and taken (tested
// and cleared in one step) by the discovery thread, so a request raised while the thread
// serves the same flag is served on a later pass.
#pragma once

void wsdd_request_hello();
void wsdd_request_bye();
void wsdd_increment_metadata_version();
void wsdd_discovery_mode_updated();

// For the discovery thread: true when the request was raised since the last take.
bool wsdd_take_hello_request();
bool wsdd_take_bye_request();
bool wsdd_take_metadata_update_request();
bool wsdd_take_discovery_mode_update_request();
