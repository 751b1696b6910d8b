// Transport cost model: link model and binomial helpers, the memoised delivery probability
// recursion, the per-position transmission cost of one iteration, and the final
// acknowledgement model, evaluated in double (literal_model.h writes the recursion, the cost and
// the acknowledgement model once over the scalar type). This is the literal form of the model:
// every product is accumulated in ascending hop order starting from 1, every term is formed as
// written and every sum is accumulated from 0 in the loop order of the model, so that it can serve
// as the reference that faster evaluations are checked against digit for digit.
//
// Vectors are indexed by hop 1.._nhops (hop x joins path positions x-1 and x); index 0 is never
// read. Cost rows are indexed by path position 0.._nhops and are only added to.
#ifndef VELMORA_CF_CF_H_
#define VELMORA_CF_CF_H_

// Size of the memo tables: states -1..599 (row h + 1) and iteration counts 0..9999.
const int kPepStates = 601;
const int kMemoIterations = 10000;

// Link model: residual loss probability of a frame sent up to _rtx + 1 times.
double MAC_PE(double _per_data, double _per_ack, int _rtx);
// Link model: expected frames plus MAC acknowledgements spent on a hop, given that the frame was
// delivered (_success == 1) or lost (any other value). Given delivery on a hop where no attempt
// can deliver (an error rate of 1) the result is 0, the weight of that cost being 0 anyway.
// Up to 64 retransmissions the model's sum over every outcome, beyond in closed form (the same
// value to within rounding), so that any count takes the same short time.
double MAC_TxCost_Link(int _success, double _per_data, double _per_ack, int _rtx);

double factorial(int n);
// Binomial coefficient of n over k; 0 when n <= 0 or k > n. Above n = 170 it is formed in log
// space, finite while the coefficient is representable.
double combinations(int n, int k);
// C(n, k) * a^(n-k) * b^k, formed in log space so that it stays finite for n above 170, where
// the factorials overflow. Callers use it in place of the literal product beyond that bound.
double binomial_term(int n, int k, double a, double b);
// The log-space form of binomial_term for 0 <= k <= n: log |C(n, k) a^(n-k) b^k| with its sign in
// *sign, -infinity where a zero base makes the term 0. Concave in k.
double binomial_log_term(int n, int k, double a, double b, double* sign);
// For finite a and b and n above 170: the interval [*lo, *hi] of k in 0..n outside which every
// binomial_term(n, k, a, b) is exactly 0 (empty, *lo > *hi, when all are), found by bisection in
// O(log n), so that sums over k of such terms need form only the others.
void binomial_nonzero_range(int n, double a, double b, int* lo, int* hi);

// Memo tables of Pep (PEPCache) and ProbACKerr (PEPACKCache) of the double evaluation, private to
// the module (literal_model.h holds one set per scalar type): ResetCache empties both (before
// every flow), EnableCache switches them on (non-zero) or off (0, the start).
void ResetCache();
void EnableCache(int _wCache);

// Probability that after _iterations iterations the packet is in state _hops
// (-1 lost, 0 source only, 1.._nhops-1 furthest holder, _nhops delivered). A path of zero hops is
// delivered from the start: state 0 has probability 1 and every other state 0.
double Pep(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
           const double* _PE_ear, const double* _cp, int _W, int _M, int _wEAR);

// Adds to CF_node the expected cost per position of iteration _iterations, counting the outcomes
// whose state after the iteration is _hops.
void CF_MAC(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
            const double* _PE_ear, const double* _cp, const double* costDataS,
            const double* costDataF, const double* costNackS, const double* costNackF,
            const double* costEarS, const double* costEarF, int _W, int _M, int _wEAR, int _wNACK,
            int _NACKtoSrc, double* CF_node);

// Probability that no final ACK has reached the source after _iterations attempts.
double ProbACKerr(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
                  int _wEAR);

// Adds to CF_node the expected cost per position of final-acknowledgement attempt _iterations.
void CostACK(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
             const double* costEarS, const double* costEarF, const double* costAckS,
             const double* costAckF, int _W, int _wEAR, double* CF_node);

#endif  // VELMORA_CF_CF_H_
