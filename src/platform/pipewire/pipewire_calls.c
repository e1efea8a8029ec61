/*
 * The registry, node and metadata wrappers ask for a proxy and attach the caller's hook in the
 * same call, so a caller holding the loop's lock misses no event. On failure they return null and
 * leave the hook untouched, so it must not be removed then. A proxy that is returned belongs to
 * the caller, who removes the hook first and destroys the proxy after.
 */
#include "pipewire_calls.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <stdio.h>

void qh_pw_core_listen(struct pw_core* core, struct spa_hook* hook,
                       const struct pw_core_events* events, void* data) {
  pw_core_add_listener(core, hook, events, data);
}

/* The number to wait for is the returned one. The argument is only passed along and need not be
   unique. */
int qh_pw_core_sync(struct pw_core* core, int seq) { return pw_core_sync(core, PW_ID_CORE, seq); }

struct pw_registry* qh_pw_registry_watch(struct pw_core* core, struct spa_hook* hook,
                                         const struct pw_registry_events* events, void* data) {
  struct pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry) pw_registry_add_listener(registry, hook, events, data);
  return registry;
}

struct pw_proxy* qh_pw_bind_node(struct pw_registry* registry, uint32_t id, struct spa_hook* hook,
                                 const struct pw_node_events* events, void* data) {
  struct pw_node* node = pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
  if (node) pw_node_add_listener(node, hook, events, data);
  return (struct pw_proxy*)node;
}

struct pw_proxy* qh_pw_bind_metadata(struct pw_registry* registry, uint32_t id,
                                     struct spa_hook* hook,
                                     const struct pw_metadata_events* events, void* data) {
  struct pw_metadata* metadata =
      pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0);
  if (metadata) pw_metadata_add_listener(metadata, hook, events, data);
  return (struct pw_proxy*)metadata;
}

struct pw_proxy* qh_pw_link_ports(struct pw_core* core, uint32_t outputNode, uint32_t outputPort,
                                  uint32_t inputNode, uint32_t inputPort) {
  /* An id has at most ten digits (4294967295), so 16 bytes hold it with its terminator. */
  char ids[4][16];
  snprintf(ids[0], sizeof ids[0], "%u", outputNode);
  snprintf(ids[1], sizeof ids[1], "%u", outputPort);
  snprintf(ids[2], sizeof ids[2], "%u", inputNode);
  snprintf(ids[3], sizeof ids[3], "%u", inputPort);
  struct pw_properties* props = pw_properties_new(
      PW_KEY_LINK_OUTPUT_NODE, ids[0], PW_KEY_LINK_OUTPUT_PORT, ids[1], PW_KEY_LINK_INPUT_NODE,
      ids[2], PW_KEY_LINK_INPUT_PORT, ids[3], PW_KEY_OBJECT_LINGER, "false", NULL);
  if (!props) return NULL;
  /* The dictionary is only borrowed for this call, so the properties are freed below whether or
     not a proxy came back. */
  struct pw_proxy* link = pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                PW_VERSION_LINK, &props->dict, 0);
  pw_properties_free(props);
  return link;
}
