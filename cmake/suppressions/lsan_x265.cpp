// LeakSanitizer suppressions of the test programs that open H.265 encoders, for memory that
// libx265 (3.5) itself loses with every encoder it opens and closes: a parameter copy made in
// x265_encoder_open, and the SAO buffers of every row filter when SAO is off (as the ultrafast
// preset has it). avcodec_free_context closes the encoder; nothing a caller does frees these.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
