// The server API client: Client and its request builder, the API error, the request bodies and
// the answer records.
#pragma once

#include "api/bodies.hpp"
#include "api/client.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "api/records.hpp"
