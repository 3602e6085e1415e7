# The adapter's USB ids, read from the one place the code defines them (platform/adapter_ids.h):
# NIMBREL_ADAPTER_VENDOR_ID and NIMBREL_ADAPTER_PRODUCT_ID as four lower-case hex digits, and
# NIMBREL_ADAPTER_MODALIAS, the kernel's modalias pattern for them (upper-case hex).
function(nimbrel_read_adapter_id header name out)
  file(STRINGS "${header}" line REGEX "^inline constexpr std::uint16_t ${name} = 0x[0-9a-fA-F]+;")
  if(NOT line MATCHES "= 0x([0-9a-fA-F]+)")
    message(FATAL_ERROR "${header}: no line 'inline constexpr std::uint16_t ${name} = 0x...;'")
  endif()
  set(hex "000${CMAKE_MATCH_1}")
  string(LENGTH "${hex}" length)
  math(EXPR from "${length} - 4")
  string(SUBSTRING "${hex}" ${from} 4 hex)
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

nimbrel_read_adapter_id("${PROJECT_SOURCE_DIR}/platform/adapter_ids.h" kAdapterVendorId NIMBREL_ADAPTER_VENDOR_ID)
nimbrel_read_adapter_id("${PROJECT_SOURCE_DIR}/platform/adapter_ids.h" kAdapterProductId NIMBREL_ADAPTER_PRODUCT_ID)
string(TOUPPER "${NIMBREL_ADAPTER_VENDOR_ID}" vendor)
string(TOUPPER "${NIMBREL_ADAPTER_PRODUCT_ID}" product)
set(NIMBREL_ADAPTER_MODALIAS "usb:v${vendor}p${product}d*")
