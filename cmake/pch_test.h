// Precompiled for the test binaries: the common headers and the test framework.
#pragma once
#include "cmake/pch.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
