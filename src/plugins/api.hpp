#pragma once
// The control API's plug-in actions: plugins.scan, the six rack edits, plugins.params,
// plugins.setParam and plugins.editor (the status and the catalogue are served with the
// automation module's status).
namespace bnk::plugins {

void serve_plugin_actions();
// The actions above and the "plugins" parts of the API's status and state (when plug-in
// hosting runs in this process).
void publish_plugin_api();

}  // namespace bnk::plugins
