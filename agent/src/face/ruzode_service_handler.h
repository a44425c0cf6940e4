// RuzodeServiceHandler: the standing node that owns the program's one engine
// service and hands it out on request.
//
// Not part of any pipeline: start-up adds it once (addRuzodeServiceHandler).
// A RUZODE_SERVICE_REQUEST_EVENT carries "service_promise", a
// std::shared_ptr<std::promise<std::shared_ptr<ruzode_service::Container>>>;
// the first request makes the service (the model key table from
// "<workspace>/conf/facerec/keys.json" first, when the file exists), every
// request gets the same container. A request whose creation fails gets the
// failure as the promise's exception; the next one tries again. The
// DROP_RUZODE_SERVICE_EVENT of the shutdown drops the container: the engine
// service ends then, and later requests get the dropped container, whose
// accesses return at once.
//
// The engine library path is the start-up one. The node reads the settings
// member "static_configuration"/"ruzode" only to warn, once per value, when
// a document names another "facerec_path": the local HTTP API must not
// decide what the engine loads.
//
// Every functor runs on the node's one worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "database/ruzode_service_request.h"

class ConfigurationPath;
class Logger;
class Queue;

namespace ruzode_service {

// Makes the engine service from the library path and the configuration
// folder; throws deze::Error when the engine refuses.
using Factory = std::function<Handle(const std::string& dllPath, const std::string& confDir)>;

extern const char* const kNodeName;

// deze::RorurudAreravo::createService.
Handle createService(const std::string& dllPath, const std::string& confDir);

}  // namespace ruzode_service

// Builds the node and adds it to the live `queue`. `facerecPath` is the
// engine library path start-up computed; `factory` defaults to
// ruzode_service::createService.
void addRuzodeServiceHandler(const std::weak_ptr<Queue>& queue, std::shared_ptr<Logger> logger,
                             std::shared_ptr<ConfigurationPath> paths,
                             const std::string& facerecPath,
                             ruzode_service::Factory factory = ruzode_service::createService);
