import type { ReactNode } from "react";

export const kContactEmail = __QN_CONTACT_EMAIL__;

export function LegalPage({ children }: { children: ReactNode }) {
  return <article className="p-5 text-sm leading-relaxed">{children}</article>;
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h2 className="mt-6 mb-1 text-lg font-semibold">{title}</h2>
      {children}
    </section>
  );
}

export function Closing({ children }: { children: ReactNode }) {
  return <p className="mt-6">{children}</p>;
}

export function ContactLink() {
  return (
    <a href={`mailto:${kContactEmail}`} className="text-accent hover:underline">
      {kContactEmail}
    </a>
  );
}
