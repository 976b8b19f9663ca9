# Build settings shared by the two tracker libraries (FDSSTTracker/, STAPLE/).
include_guard(GLOBAL)

# Tracker code ends up in shared libraries that export only their four C functions: position
# independent, hidden visibility. Call after find_package(OpenCV) in the calling directory.
function(tracker_internal target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${target} SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
  payload_warnings(${target})
endfunction()
