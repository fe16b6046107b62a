/* Exported interface of the Tarsel driver library ("Tarsel Quenlo LV.dll" on Windows,
 * libtarsel_quenlo_lv.so on Linux): every function a LabVIEW call node can call. */
#ifndef TARSEL_QUENLO_LV_H
#define TARSEL_QUENLO_LV_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TARSEL_CALL __cdecl
#if defined(TARSEL_BUILDING_DRIVER)
#define TARSEL_API __declspec(dllexport)
#elif defined(TARSEL_STATIC_DRIVER)
#define TARSEL_API
#else
#define TARSEL_API __declspec(dllimport)
#endif
#else
#define TARSEL_CALL
#define TARSEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A LabVIEW string: a handle (pointer to pointer) to { int32 count; count bytes }, with
 * no terminator. Blocks belong to the host's memory manager. */
typedef struct LStr {
    int32_t cnt;
    uint8_t str[1];
} LStr, *LStrPtr, **LStrHandle;

/* The caller's error cluster. 32-bit LabVIEW on Windows packs clusters to one byte;
 * other hosts use natural alignment. */
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(push, 1)
#endif
typedef struct ErrorCluster {
    uint8_t status;    /* 1 after a report; never cleared by the library */
    int32_t code;      /* code of the last report */
    LStrHandle source; /* text of the last report */
} ErrorCluster;
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(pop)
#endif

#ifdef __cplusplus
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ErrorCluster) == 9, "32-bit LabVIEW error cluster is 9 bytes");
static_assert(offsetof(ErrorCluster, code) == 1, "code at byte 1");
static_assert(offsetof(ErrorCluster, source) == 5, "source at byte 5");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(ErrorCluster) == 16, "64-bit error cluster is 16 bytes");
static_assert(offsetof(ErrorCluster, code) == 4, "code at byte 4");
static_assert(offsetof(ErrorCluster, source) == 8, "source at byte 8");
#endif
#endif

/* Discovery and handles. */
TARSEL_API int32_t TARSEL_CALL Tarsel_FindBoards(char* text);
TARSEL_API int32_t TARSEL_CALL Tarsel_Get_Handle(ErrorCluster* cluster, int32_t boardNumber);
TARSEL_API void TARSEL_CALL Tarsel_Close_Handle(uint32_t board, ErrorCluster* cluster);
TARSEL_API uint32_t TARSEL_CALL Tarsel_Read_Local32(uint32_t board, ErrorCluster* cluster,
                                                    uint32_t offset);
TARSEL_API void TARSEL_CALL Tarsel_Write_Local32(uint32_t board, ErrorCluster* cluster,
                                                 uint32_t offset, uint32_t value);
TARSEL_API int32_t TARSEL_CALL Tarsel_Reset_Device(uint32_t board);

/* Configuration. */
TARSEL_API uint32_t TARSEL_CALL Tarsel_Initialize(uint32_t board, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Set_Input_Mode(uint32_t board, ErrorCluster* cluster,
                                                  uint32_t mode);
TARSEL_API void TARSEL_CALL Tarsel_Clear_Input_Buffer(uint32_t board, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Enable_Input_Buffer(uint32_t board, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Disable_Input_Buffer(uint32_t board, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Dma_DataMode(uint32_t board, int32_t dataMode);
TARSEL_API int32_t TARSEL_CALL Tarsel_Autocal(uint32_t board, ErrorCluster* cluster);

/* Interrupts. */
TARSEL_API uint32_t TARSEL_CALL Tarsel_EnableInterrupt(uint32_t board, uint32_t source,
                                                       uint32_t dmaSelect, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_DisableInterrupt(uint32_t board, uint32_t source,
                                                    uint32_t dmaSelect, ErrorCluster* cluster);
TARSEL_API uint32_t TARSEL_CALL Tarsel_CheckInterruptStatus(uint32_t board, uint32_t mask,
                                                            ErrorCluster* cluster);

/* DMA. */
TARSEL_API void TARSEL_CALL Tarsel_Open_DMA_Channel(uint32_t board, int32_t channel,
                                                    int32_t propertyFlag, ErrorCluster* cluster);
TARSEL_API uint32_t TARSEL_CALL Tarsel_DMA_FROM_Buffer(uint32_t board, int32_t channel,
                                                       uint32_t count, uint32_t* destination,
                                                       ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Close_DMA_Channel(uint32_t board, int32_t channel,
                                                     ErrorCluster* cluster);

/* Streaming. */
TARSEL_API int32_t TARSEL_CALL Tarsel_Setup_Interrupts(uint32_t primaryBoard,
                                                       uint32_t secondaryBoard, uint32_t source,
                                                       ErrorCluster* cluster);
TARSEL_API int32_t TARSEL_CALL Tarsel_Wait_For_Interrupt(int32_t primaryBoard,
                                                         int32_t secondaryBoard);
TARSEL_API uint32_t TARSEL_CALL Tarsel_Wait_And_Transfer(int32_t primaryBoard,
                                                         int32_t secondaryBoard, int32_t channelA,
                                                         int32_t channelB, uint32_t countA,
                                                         uint32_t countB, uint32_t* destination,
                                                         ErrorCluster* cluster);
TARSEL_API int32_t TARSEL_CALL Tarsel_Open_Log_File(const char* path, ErrorCluster* cluster);
TARSEL_API void TARSEL_CALL Tarsel_Close_Log_File(void);

/* Host binding: the host names the module in which DSSetHandleSize is found. */
TARSEL_API void* TARSEL_CALL SetLVRTModule(void* module);

#ifdef __cplusplus
}
#endif

#endif /* TARSEL_QUENLO_LV_H */
