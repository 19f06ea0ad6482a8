# SPDX-License-Identifier: MIT
# Debian packages from the install components, with CPack:
#   zelquist         the dialog (component dialog), with its desktop files
#   zelquist-cli     the command-line front end (component cli), Qt-free
#   zelquist-device  the simulated device (component device)
#   zelquist-ansible the Ansible collection zelquist.firmware (component
#                    ansible), architecture all
# Run `cpack` in the build folder after a build.

set(ZELQUIST_MAINTAINER "The zelquist developers <zelquist@example.org>")

# The changelog's latest entry must name the project version.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^zelquist \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# Debian keeps changelogs gzipped without name or time stamp (reproducible).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog_gz}
  DEPENDS packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})

set(packages cli zelquist-cli device zelquist-device ansible zelquist-ansible)
if(ZELQUIST_GUI)
  list(PREPEND packages dialog zelquist)
endif()
set(components "")
while(packages)
  list(POP_FRONT packages component package)
  list(APPEND components ${component})
  install(FILES packaging/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelquist)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The zelquist developers")
set(CPACK_PACKAGE_CONTACT "${ZELQUIST_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELQUIST_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Descriptions: a synopsis line, then the long text (CPack indents it).
set(CPACK_COMPONENT_DIALOG_DESCRIPTION "firmware upgrade dialog for network devices over TFTP
A small desktop tool that writes a firmware image to a network device with
TFTP (RFC 1350) over UDP: a write request to port 69 that carries the
device password, then 512-byte blocks in lock-step with the device's
acknowledgements. One dialog: the device address, its password and the
image file; a progress bar and a status line follow the upgrade, and the
buttons stay off while the image is written.")
set(CPACK_COMPONENT_CLI_DESCRIPTION "firmware upgrade of network devices over TFTP, command line
Writes a firmware image to a network device with TFTP (RFC 1350) over UDP,
with the device password carried in the write request, on the same engine
as the zelquist dialog. The password is asked for on the terminal, read
from standard input or from a file, never from the command line. Exit
statuses tell a refusing device, a failed transfer and local errors apart.
This package needs no graphical libraries.")
set(CPACK_COMPONENT_DEVICE_DESCRIPTION "simulated network device that takes firmware over TFTP
A stand-in for a network device, for labs, demos and tests of zelquist and
zelquist-cli: it takes firmware images over TFTP with a password field,
stores each complete image in a folder, and can wait before accepting,
refuse every request, stay silent or lose given data blocks once.")

set(CPACK_COMPONENT_ANSIBLE_DESCRIPTION "Ansible collection for firmware upgrades at many sites
The collection zelquist.firmware: its module zelquist_upgrade runs
zelquist-cli on each site's host and upgrades that site's devices, with
the password on a pipe, skips what the site's journal shows done, checks
the image's SHA-256, and supports check mode, a failure budget, canaries
and waiting for the devices to come back; zelquist_history reads the
journal. With ansible-core's serial and max_fail_percentage one playbook
runs a staged rollout across sites.")
# The CLI ships a completion script that only a shell with bash-completion
# loads; a minimal system lacks it.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_DEPENDS "ansible-core (>= 2.14) | ansible (>= 7)")
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_SUGGESTS "zelquist-cli (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_ANSIBLE_PACKAGE_SECTION admin)

include(CPack)
