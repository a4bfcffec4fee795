import { useEffect, useRef, useState } from 'react';
import { copyText } from '../clipboard';
import { referralStatus, type ReferralStatus } from '../commands';
import { CopyIconButton } from '../copy_icon_button';
import { t } from '../i18n/texts';
import { referralEpoch, rememberedReferral, rememberReferral } from './referral_memory';

export const REFERRALS_PER_REWARD = 5;
// Chosen and checked by the build (see link_base.ts).
export const REFERRAL_LINK_BASE: string = import.meta.env.VITE_REFERRAL_LINK_BASE;

const RETRY_MS = 1500;
const MAX_RETRIES = 3;
const COPIED_MS = 2000;

/** Progress towards the next free period, from the confirmed referrals. */
export function referralProgress(redemptions: unknown): { count: number; progress: number; remaining: number } {
  // A negative count from the service would give a negative bar; it shows as none.
  const count = typeof redemptions === 'number' && Number.isFinite(redemptions) ? Math.max(0, redemptions) : 0;
  const progress = count % REFERRALS_PER_REWARD;
  return { count, progress, remaining: REFERRALS_PER_REWARD - progress };
}

/** The account's referral code, invite link, progress and free-period codes; never shows an error. */
export function ReferralCard({ accountId }: { accountId: string }) {
  const [shown, setShown] = useState<ReferralStatus | null>(() => rememberedReferral(accountId));
  const [copyKey, setCopyKey] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let retries = 0;
    const request = () => {
      const sentIn = referralEpoch();
      referralStatus().then(
        (answer) => {
          if (!mounted.current) return;
          rememberReferral(accountId, answer, sentIn);
          setShown(answer);
        },
        () => {
          if (!mounted.current || retries >= MAX_RETRIES) return;
          retries += 1;
          // A retry scheduled before an unmount still goes out; its outcome is then dropped.
          setTimeout(request, RETRY_MS);
        },
      );
    };
    request();
    return () => {
      mounted.current = false;
    };
  }, [accountId]);

  if (!shown || typeof shown.referral_code !== 'string' || shown.referral_code === '') return null;

  const code = shown.referral_code;
  const rewards = Array.isArray(shown.rewards) ? shown.rewards : [];
  const { count, progress, remaining } = referralProgress(shown.redemptions);
  const link = REFERRAL_LINK_BASE + code;

  const copy = async (text: string, key: string) => {
    if (!(await copyText(text))) return;
    setCopyKey(key);
    setTimeout(() => setCopyKey((k) => (k === key ? null : k)), COPIED_MS);
  };

  return (
    <section className="card referral">
      <div>
        <h2 className="referral__title">{t('ref.title')}</h2>
        <p className="muted">{t('ref.desc')}</p>
      </div>
      <div className="referral__code">
        <span className="mono referral__codeValue">{code}</span>
        <CopyIconButton copied={copyKey === 'code'} onCopy={() => copy(code, 'code')} />
      </div>
      <button type="button" className="btn btn--ghost referral__share" onClick={() => copy(link, 'link')}>
        {copyKey === 'link' ? t('ref.linkCopied') : t('ref.copyLink')}
      </button>
      <div className="referral__progress">
        <div
          className="referral__bar"
          role="progressbar"
          aria-valuenow={progress}
          aria-valuemin={0}
          aria-valuemax={REFERRALS_PER_REWARD}
        >
          <div className="referral__barFill" style={{ width: `${(progress / REFERRALS_PER_REWARD) * 100}%` }} />
        </div>
        <div className="referral__meta">
          <span>
            {count} {t('ref.redemptions')}
          </span>
          <span className="muted">
            {remaining} {t('ref.toNext')}
          </span>
        </div>
      </div>
      {rewards.length > 0 ? (
        <div className="referral__rewards">
          <span className="muted">{t('ref.rewardsAvailable')}</span>
          {rewards.map((reward) => (
            <div className="idrow" key={reward}>
              <span className="mono idrow__value">{reward}</span>
              <CopyIconButton copied={copyKey === reward} onCopy={() => copy(reward, reward)} />
            </div>
          ))}
          <p className="muted referral__hint">{t('ref.rewardHint')}</p>
        </div>
      ) : (
        <p className="muted referral__hint">{t('ref.earnHint')}</p>
      )}
    </section>
  );
}
