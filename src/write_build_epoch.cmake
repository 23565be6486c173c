# Writes OUTPUT, a C++ source that holds the time of this build as app::kBuildEpoch (seconds since
# 1970 UTC). string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the build's environment when it is set,
# so that reproducible builds compile in that value.
string(TIMESTAMP epoch "%s" UTC)
file(WRITE ${OUTPUT} "#include <cstdint>\nnamespace app { extern const std::int64_t kBuildEpoch = ${epoch}; }\n")
