// PipeWire's interface calls that the connection makes, in C: they are macros over C statement
// expressions and compound literals.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pw_core;
struct pw_core_events;
struct pw_proxy;
struct pw_proxy_events;
struct pw_registry;
struct pw_registry_events;
struct pw_metadata_events;
struct pw_node_events;
struct spa_hook;

void qh_pw_core_listen(struct pw_core* core, struct spa_hook* hook,
                       const struct pw_core_events* events, void* data);
// A round trip: the core's `done` event comes with this sequence number once the server has
// handled everything sent before. Negative on failure.
int qh_pw_core_sync(struct pw_core* core, int seq);

// The core's registry, its globals announced to `events`.
struct pw_registry* qh_pw_registry_watch(struct pw_core* core, struct spa_hook* hook,
                                         const struct pw_registry_events* events, void* data);
// A node's proxy whose info (with all its properties) goes to `events`.
struct pw_proxy* qh_pw_bind_node(struct pw_registry* registry, uint32_t id, struct spa_hook* hook,
                                 const struct pw_node_events* events, void* data);
// A metadata object's proxy whose properties go to `events`.
struct pw_proxy* qh_pw_bind_metadata(struct pw_registry* registry, uint32_t id,
                                     struct spa_hook* hook, const struct pw_metadata_events* events,
                                     void* data);
// A link from one port to another, made by the server's link factory; gone with the proxy.
struct pw_proxy* qh_pw_link_ports(struct pw_core* core, uint32_t outputNode, uint32_t outputPort,
                                  uint32_t inputNode, uint32_t inputPort);

#ifdef __cplusplus
}
#endif
