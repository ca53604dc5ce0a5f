/* pdu_modules: lists the modules (VCIs and DoIP entities) of the D-PDU API.
 *
 * A diagnostic application finds a D-PDU API the ISO 22900-2 way: the root
 * description file (/etc/pdu_api_root.xml) names each installed D-PDU API
 * with its library file, which the application loads with dlopen and whose
 * functions it resolves by their standard names.
 *
 *   pdu_modules [LIBRARY]      LIBRARY: a library path instead of the root file's
 *
 * Build with pkg-config:  cc pdu_modules.c $(pkg-config --cflags --libs kr7dvci-pduapi)
 * or with CMake:          find_package(KR7DVCI) and link KR7DVCI::pduapi.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdu_api.h"

#ifndef PDU_API_ROOT_FILE
#define PDU_API_ROOT_FILE "/etc/pdu_api_root.xml"
#endif

typedef T_PDU_ERROR (*ConstructFn)(CHAR8*, void*);
typedef T_PDU_ERROR (*DestructFn)(void);
typedef T_PDU_ERROR (*GetModuleIdsFn)(PDU_MODULE_ITEM**);
typedef T_PDU_ERROR (*DestroyItemFn)(PDU_ITEM*);

/* The URI of the first LIBRARY_FILE in the root description file, without "file://". */
static int libraryFromRootFile(const char* rootFile, char* out, size_t size) {
  static char text[65536];
  FILE* f = fopen(rootFile, "r");
  if (f == NULL) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  const char* entry = strstr(text, "<LIBRARY_FILE");
  const char* uri = entry != NULL ? strstr(entry, "URI=\"") : NULL;
  if (uri == NULL) return 0;
  uri += 5;
  if (strncmp(uri, "file://", 7) == 0) uri += 7;
  const char* end = strchr(uri, '"');
  if (end == NULL || (size_t)(end - uri) >= size) return 0;
  memcpy(out, uri, (size_t)(end - uri));
  out[end - uri] = '\0';
  return 1;
}

int main(int argc, char** argv) {
  char library[4096];
  if (argc > 1) {
    snprintf(library, sizeof library, "%s", argv[1]);
  } else if (!libraryFromRootFile(PDU_API_ROOT_FILE, library, sizeof library)) {
    fprintf(stderr, "no D-PDU API in %s\n", PDU_API_ROOT_FILE);
    return 2;
  }
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
    return 2;
  }
  ConstructFn construct = (ConstructFn)dlsym(lib, "PDUConstruct");
  DestructFn destruct = (DestructFn)dlsym(lib, "PDUDestruct");
  GetModuleIdsFn getModuleIds = (GetModuleIdsFn)dlsym(lib, "PDUGetModuleIds");
  DestroyItemFn destroyItem = (DestroyItemFn)dlsym(lib, "PDUDestroyItem");
  if (construct == NULL || destruct == NULL || getModuleIds == NULL || destroyItem == NULL) {
    fprintf(stderr, "%s is not a D-PDU API\n", library);
    return 2;
  }
  printf("D-PDU API %s\n", library);
  T_PDU_ERROR rc = construct((CHAR8*)"", NULL);
  if (rc != PDU_STATUS_NOERROR) {
    printf("PDUConstruct: error 0x%02X\n", (unsigned)rc);
    return 1;
  }
  PDU_MODULE_ITEM* modules = NULL;
  rc = getModuleIds(&modules);
  if (rc == PDU_STATUS_NOERROR && modules != NULL) {
    for (UNUM32 i = 0; i < modules->NumEntries; ++i) {
      const PDU_MODULE_DATA* m = &modules->pModuleData[i];
      printf("hMod 0x%08X type %u status 0x%04X %s\n", (unsigned)m->hMod, (unsigned)m->ModuleTypeId,
             (unsigned)m->ModuleStatus, m->pVendorModuleName != NULL ? m->pVendorModuleName : "");
    }
    destroyItem((PDU_ITEM*)modules);
  }
  destruct();
  return rc == PDU_STATUS_NOERROR ? 0 : 1;
}
