# The adapter's USB ids, read from the one place the code defines them (platform/adapter_ids.h),
# as four lower-case hex digits each: NIMBREL_ADAPTER_VENDOR_ID and NIMBREL_ADAPTER_PRODUCT_IDS
# (a list, the first being the hardware-id text's); and what the installed files say of them:
# NIMBREL_ADAPTER_UDEV_RULES, a udev rule line for each product, and NIMBREL_ADAPTER_MODALIASES,
# an AppStream <modalias> line for each (the kernel's modalias has upper-case hex).
set(header "${PROJECT_SOURCE_DIR}/platform/adapter_ids.h")

function(nimbrel_hex4 number out)
  set(hex "000${number}")
  string(LENGTH "${hex}" length)
  math(EXPR from "${length} - 4")
  string(SUBSTRING "${hex}" ${from} 4 hex)
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

file(STRINGS "${header}" vendor_line REGEX "^inline constexpr std::uint16_t kAdapterVendorId = 0x[0-9a-fA-F]+")
file(STRINGS "${header}" products_line REGEX "^inline constexpr std::uint16_t kAdapterProductIds\\[\\] = {")
if(NOT vendor_line MATCHES "= 0x([0-9a-fA-F]+)")
  message(FATAL_ERROR "${header}: no line 'inline constexpr std::uint16_t kAdapterVendorId = 0x...;'")
endif()
nimbrel_hex4(${CMAKE_MATCH_1} NIMBREL_ADAPTER_VENDOR_ID)
string(REGEX MATCHALL "0x[0-9a-fA-F]+" products "${products_line}")
if(NOT products)
  message(FATAL_ERROR "${header}: no line 'inline constexpr std::uint16_t kAdapterProductIds[] = {0x..., ...};'")
endif()

set(NIMBREL_ADAPTER_PRODUCT_IDS "")
set(NIMBREL_ADAPTER_UDEV_RULES "")
set(NIMBREL_ADAPTER_MODALIASES "")
string(TOUPPER "${NIMBREL_ADAPTER_VENDOR_ID}" vendor_upper)
foreach(product IN LISTS products)
  string(SUBSTRING "${product}" 2 -1 digits)
  nimbrel_hex4(${digits} product)
  string(TOUPPER "${product}" product_upper)
  list(APPEND NIMBREL_ADAPTER_PRODUCT_IDS ${product})
  string(APPEND NIMBREL_ADAPTER_UDEV_RULES
    "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"${NIMBREL_ADAPTER_VENDOR_ID}\", ATTRS{idProduct}==\"${product}\", TAG+=\"uaccess\"\n")
  string(APPEND NIMBREL_ADAPTER_MODALIASES "    <modalias>usb:v${vendor_upper}p${product_upper}d*</modalias>\n")
endforeach()
string(STRIP "${NIMBREL_ADAPTER_UDEV_RULES}" NIMBREL_ADAPTER_UDEV_RULES)
string(STRIP "${NIMBREL_ADAPTER_MODALIASES}" NIMBREL_ADAPTER_MODALIASES)
