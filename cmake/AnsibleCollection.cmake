# SPDX-License-Identifier: MIT
# The Ansible collection zelquist.firmware (ansible/): its version must be
# the project version, and it is installed (component ansible) where
# Debian's ansible-core looks for collections.

# Semantic versioning has three numbers: the fourth goes into the build
# metadata (1.0.0.1 is 1.0.0+1).
set(ZELQUIST_COLLECTION_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL "")
  string(APPEND ZELQUIST_COLLECTION_VERSION "+${PROJECT_VERSION_TWEAK}")
endif()
file(STRINGS ansible/galaxy.yml galaxy_version REGEX "^version:")
if(NOT galaxy_version STREQUAL "version: ${ZELQUIST_COLLECTION_VERSION}")
  message(FATAL_ERROR "ansible/galaxy.yml: \"${galaxy_version}\" is not the project version; "
                      "write \"version: ${ZELQUIST_COLLECTION_VERSION}\"")
endif()

install(DIRECTORY ansible/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/zelquist/firmware
  COMPONENT ansible
  PATTERN tests EXCLUDE
  PATTERN __pycache__ EXCLUDE
  PATTERN "*.pyc" EXCLUDE
  PATTERN "*.tar.gz" EXCLUDE)
# The examples also where Debian keeps a package's examples.
install(DIRECTORY ansible/examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelquist-ansible/examples
  COMPONENT ansible)
