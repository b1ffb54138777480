// CPU feature words: the processor's answers to a few yes-or-no questions
// (time-stamp counter, RDRAND, leaf-7 features), kept as CPUID words filled
// once on first use and addressed by one feature number, 32 * word + bit.
#pragma once

#include <stdint.h>

constexpr int cpu_feature_word_count = 22;

// Feature numbers the system tests.
constexpr int cpu_feature_tsc = 4;        // word 0 (leaf 1 EDX) bit 4
constexpr int cpu_feature_rdrand = 158;   // word 4 (leaf 1 ECX) bit 30
constexpr int cpu_feature_leaf7_ecx7 = 519;  // word 16 (leaf 7.0 ECX) bit 7

//  word 0: leaf 1 EDX (bit 0 from the x87 probe when leaf 1 is not read)
//  word 1: leaf 0x80000001 EDX     word 4: leaf 1 ECX
//  word 6: leaf 0x80000001 ECX     word 16: leaf 7 subleaf 0 ECX
extern uint32_t cpu_feature_words[cpu_feature_word_count];
extern uint8_t cpu_features_loaded;

// Loads the words when they are not loaded yet, then returns the bit.  A
// number outside the words reads as absent.
bool cpu_feature_test(int32_t feature);

// Fills the words (marking them loaded first).
void cpu_features_load();
// cpu_features_load unless already loaded.
void cpu_features_ensure();

// CPUID with EAX = leaf and ECX = subleaf.
void cpuid_raw(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// The x87 probe's instructions: FNINIT, then FNSTSW into *status and FNSTCW
// into *control.  Defined with the image's assembly (cpu_features_image.cpp)
// and by the simulated machine in the host build.
void x87_init_and_store(uint16_t* status, uint16_t* control);
