import { Closing, ContactLink, LegalPage, Section } from "./legal-page";

export function PrivacyScreen() {
  return (
    <LegalPage>
      <p>
        Quillnet is built to keep what you do online to yourself. This policy explains what the
        application does with information while you use it, and what it deliberately does not do.
      </p>
      <Section title="Information Collection">
        <p>
          Quillnet does not collect personal information. To sign you in, the application sends the
          user name and password you type to your VPN provider and keeps the access token it
          receives in your operating system's protected storage on this computer. Your settings stay
          on this computer as well. While you are connected, the traffic between your computer and
          the VPN server is encrypted, so that networks along the way cannot read it.
        </p>
      </Section>
      <Section title="No Logs Policy">
        <p>
          We keep no logs of your activity: not the sites you visit, not the files you download, not
          the addresses you connect to, and not the times at which you connect. There is nothing of
          that kind that we could hand over to anyone.
        </p>
      </Section>
      <Section title="Third-Party Services">
        <p>
          Quillnet may contact or link to services run by other parties, such as the speed-test
          service or the network that carries the special connection mode. Those services have their
          own policies. We are not responsible for their content, their practices or the way they
          handle information.
        </p>
      </Section>
      <Section title="Contact Us">
        <p>
          If you have a question about this policy or about your privacy while using Quillnet, write
          to us at <ContactLink />.
        </p>
      </Section>
      <Closing>
        We may change this policy as the application changes. The version shown in the application
        you use is the one that applies to it.
      </Closing>
    </LegalPage>
  );
}
