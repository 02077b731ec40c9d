// The AppleTalk classes: registered with their full member lists so that
// scripts naming them load and run; every member is inert on this platform.
// The address classes live in AppleTalkAddresses.cpp, the ADSP classes in
// ADSPClasses.cpp, DDPEndpoint in DDPEndpoint.cpp, the browser and the
// network information in AppleTalkBrowser.cpp.
#pragma once

#include "PluginInterface.h"

extern ClassDefinition gDDPAddressClass;
extern ClassDefinition gNBPAddressClass;
extern ClassDefinition gDDPNBPAddressClass;
extern ClassDefinition gADSPEndpointClass;
extern ClassDefinition gADSPListenerClass;
extern ClassDefinition gDDPEndpointClass;
extern ClassDefinition gAppleTalkBrowserClass;
extern ClassDefinition gAppleTalkInfoClass;
