// Makes OpenEXR's global thread pool exist before the process opens its first OpenEXR
// file; safe from any thread, does its work once.
#pragma once

void EnsureEXRThreadPool();
