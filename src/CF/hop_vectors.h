// The per-hop description of one flow that the cost model reads: for hop h = 1..nhops (the link
// from path position h - 1 to h) the raw packet error rates of the hop, the caching probability of
// the node at position h, and what the link model makes of them. Index 0 holds neutral values
// (cp 1, everything else 0). A thread that evaluates flows has its own copy. The figures are held
// in the scalar type T that the flow is evaluated in: double, or a Dual (dual.h) whose tangents
// are the derivatives of each figure with respect to the inputs being differentiated.
#ifndef VELMORA_CF_HOP_VECTORS_H_
#define VELMORA_CF_HOP_VECTORS_H_

#include <cstddef>

// A path of the flow table holds at most 400 nodes, so at most 399 hops.
const int kHopVectorSize = 400;

template <typename T>
struct HopVectorsOf {
  int nhops;
  int W;
  int M;
  // Some PE of hops 1..nhops has a residue (PE_dataLo and the others below are not all 0).
  bool residues;
  // Raw rates of the hop, as read from the flow file.
  double per_data[kHopVectorSize], per_ear[kHopVectorSize], per_nack[kHopVectorSize],
      per_ack[kHopVectorSize], per_MAC_ack[kHopVectorSize];
  // What the residual loss PE of each packet type lacks of the model's exact value (the rate
  // raised to the attempts, formed in extended precision): the fast evaluation forms its
  // survival factors 1 - PE from PE and this, so that the long products of them keep the digits
  // that PE's rounding to double (and the rounding of 1 - rate in the model's form) would lose.
  // 0 where PE is taken as it is (rates outside the model's range, a loss of 0 or 1, vectors
  // formed by hand); the literal model reads PE alone.
  double PE_dataLo[kHopVectorSize], PE_earLo[kHopVectorSize], PE_nackLo[kHopVectorSize],
      PE_ackLo[kHopVectorSize];
  // Caching probability and residual loss after the MAC retransmissions.
  T cp[kHopVectorSize], PE_data[kHopVectorSize], PE_ear[kHopVectorSize], PE_nack[kHopVectorSize],
      PE_ack[kHopVectorSize];
  // Expected link transmissions given that the hop delivers (S) or loses (F) the packet.
  T costDataS[kHopVectorSize], costDataF[kHopVectorSize], costEarS[kHopVectorSize],
      costEarF[kHopVectorSize], costNackS[kHopVectorSize], costNackF[kHopVectorSize],
      costAckS[kHopVectorSize], costAckF[kHopVectorSize];
};

using HopVectors = HopVectorsOf<double>;

// The link model's figures of one packet type in the hop vectors: the raw rate they are formed
// from (with the hop's MAC acknowledgement rate), the residual loss and the expected link
// transmissions given delivery (S) and loss (F). The fill of the vectors goes through this list.
template <typename T>
struct PacketFiguresOf {
  double (HopVectorsOf<T>::*per)[kHopVectorSize];
  double (HopVectorsOf<T>::*PElo)[kHopVectorSize];
  T (HopVectorsOf<T>::*PE)[kHopVectorSize];
  T (HopVectorsOf<T>::*costS)[kHopVectorSize];
  T (HopVectorsOf<T>::*costF)[kHopVectorSize];
};

template <typename T>
constexpr PacketFiguresOf<T> kPacketFigures[] = {
    {&HopVectorsOf<T>::per_data, &HopVectorsOf<T>::PE_dataLo, &HopVectorsOf<T>::PE_data,
     &HopVectorsOf<T>::costDataS,
     &HopVectorsOf<T>::costDataF},
    {&HopVectorsOf<T>::per_ear, &HopVectorsOf<T>::PE_earLo, &HopVectorsOf<T>::PE_ear,
     &HopVectorsOf<T>::costEarS,
     &HopVectorsOf<T>::costEarF},
    {&HopVectorsOf<T>::per_nack, &HopVectorsOf<T>::PE_nackLo, &HopVectorsOf<T>::PE_nack,
     &HopVectorsOf<T>::costNackS,
     &HopVectorsOf<T>::costNackF},
    {&HopVectorsOf<T>::per_ack, &HopVectorsOf<T>::PE_ackLo, &HopVectorsOf<T>::PE_ack,
     &HopVectorsOf<T>::costAckS,
     &HopVectorsOf<T>::costAckF},
};

// The list holds every figure of the vectors but cp (and each entry its raw rate and the
// residue of its PE, which lie before cp): a figure array added to HopVectorsOf, or a
// figure added to PacketFiguresOf, without its place in the other fails to compile here.
static_assert((sizeof(kPacketFigures<double>) / sizeof(kPacketFigures<double>[0]) *
                   (sizeof(PacketFiguresOf<double>) / sizeof(&HopVectors::cp) - 2) +
               1) * sizeof(double[kHopVectorSize]) ==
                  sizeof(HopVectors) - offsetof(HopVectors, cp),
              "a figure of HopVectorsOf is missing from kPacketFigures");

#endif  // VELMORA_CF_HOP_VECTORS_H_
